/*
 * Tests the http_request tool and the execute_tool dispatcher against a local ScriptedServer whose
 * routes cover plain answers, echoes, redirects, stalled and broken bodies, and a large chunked
 * body. Each call records events and approvals in the fixture's database, and the tests read them
 * back together with the requests the server saw. Approval is answered from a second thread: it
 * waits for the approval event, takes the matching sender from the registry, stores the decision
 * and sends it, while the tool call blocks for that answer. A stop_source supplies the token used
 * to pause a request in flight.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <future>
#include <thread>

#include "agent/approval_wait.h"
#include "agent/http_tool.h"
#include "agent/run_events.h"
#include "agent/tool_executor.h"
#include "agent_fixture.h"
#include "common/text.h"
#include "db/approval_store.h"
#include "db/run_event_store.h"
#include "support/reference_cut.h"
#include "support/scripted_server.h"

namespace korvale {
namespace {

using nlohmann::json;

using testing::reference_truncate_middle;

// A few megabytes of text mixing one- to four-byte characters.
const std::string& big_body() {
  // Built once and reused. It stops after passing 6 MiB, picking the seven strings in the order
  // (i*5 + i/11) % 7; for example i = 0, 1 and 2 give "a", "z" and "😀".
  static const std::string text = [] {
    const std::string alphabet[] = {"a", "é", "中", "😀", "\n", "z", "ß"};
    std::string out;
    for (std::size_t i = 0; out.size() < (6u << 20); ++i) out += alphabet[(i * 5 + i / 11) % 7];
    return out;
  }();
  return text;
}

class HttpToolTest : public testing::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    // Routes take effect at once; the fixture's port is used to build absolute redirect targets.
    server_.route("GET", "/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server_.route("POST", "/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "text/plain");
    });
    server_.route("GET", "/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    server_.route("GET", "/hop",
                  [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    server_.route("GET", "/away", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://localhost:" + std::to_string(server_.port()) + "/ok");
    });
    server_.route("GET", "/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Blocks until release_ is set, so the request stays open while a test pauses the call.
      release_.get_future().wait();
      res.set_content("late", "text/plain");
    });
    server_.route("GET", "/short", [](const httplib::Request&, httplib::Response& res) {
      // Promises 1,000 bytes, writes a few and closes the connection.
      res.set_content_provider(1000, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("partial", 7);
        // Returning false after 7 of the promised 1,000 bytes makes the server end the response
        // early.
        return false;
      });
    });
    server_.route("GET", "/big", [](const httplib::Request&, httplib::Response& res) {
      // Pieces of an odd size, so characters are split between them.
      res.set_chunked_content_provider(
          "text/plain; charset=utf-8", [](size_t offset, httplib::DataSink& sink) {
            const std::string& body = big_body();
            if (offset >= body.size()) {
              sink.done();
              return true;
            }
            // Each piece is 64 KiB + 5 bytes or the rest of the body; sink.done() ends the stream
            // once the offset passes the end.
            const std::size_t size = std::min<std::size_t>(64 * 1024 + 5, body.size() - offset);
            sink.write(body.data() + offset, size);
            return true;
          });
    });
    server_.route("GET", "/hop-big", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      // A 302 response that also has a body of its own, so tests can check whether that body leaks
      // into the result.
      res.set_header("Location", "/big");
      res.set_content("the redirect's own body", "text/plain");
    });
  }
  void TearDown() override {
    try {
      // Releases a /slow handler that may still be blocked; set_value throws future_error if the
      // promise was already satisfied, which is ignored here.
      release_.set_value();
    } catch (const std::future_error&) {
    }
    AgentFixture::TearDown();
  }

  std::vector<httplib::Request> seen() { return server_.requests(); }
  std::string base() { return server_.url(); }
  RolePermissions local_only() { return {true, "auto-low-risk", {"127.0.0.1"}}; }

  ToolOutcome call(const json& input, RolePermissions permissions) {
    // Every call uses the fixture's stop token, so a test can pause the exchange by calling
    // request_stop.
    return http_request(ctx(), task_.id, permissions, input, stop_.get_token());
  }

  // Answers the next approval request with `approve`, as `resolve_approval` does.
  std::future<void> answer_next_approval(bool approve) {
    return std::async(std::launch::async, [this, approve] {
      // A failed ASSERT only leaves this lambda; gtest still records the failure, and the caller's
      // get() waits for the lambda to finish.
      ASSERT_TRUE(wait_for_events(kApprovalEvent, 1));
      const std::string id = events_named(kApprovalEvent).at(0).payload.at("id");
      // Taking the sender removes it from the registry, so each approval can be answered only
      // once.
      auto sender = ctx().registry->take_approval(id);
      ASSERT_TRUE(sender.has_value());
      // The decision is stored before it is sent, so the approval record is up to date by the time
      // the tool call resumes.
      ASSERT_TRUE(update_approval_status(ctx().db, id, approve ? "approved" : "rejected"));
      ASSERT_TRUE(std::move(*sender).send(approve));
    });
  }

  // Reads back the events stored for the task, not the in-memory ones that events_named searches.
  std::vector<RunEvent> stored_events() { return load_task_events(ctx().db, task_.id).value(); }

  testing::ScriptedServer server_;
  std::promise<void> release_;
  std::stop_source stop_;
};

TEST_F(HttpToolTest, AllowedGetRunsWithoutApprovalAndRecordsTwoEvents) {
  const auto outcome = call({{"url", base() + "/ok"}}, local_only());
  // The result is the status line, a newline, then the body.
  EXPECT_EQ(outcome, ToolOutcome::ok("HTTP 200 OK\nhello"));
  const auto events = stored_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "api");
  EXPECT_EQ(events[0].message, "GET " + base() + "/ok");
  // The request event has no detail; the answer event carries the status as its message and the
  // body as its detail.
  EXPECT_EQ(events[0].detail, std::nullopt);
  EXPECT_EQ(events[1].message, "HTTP 200");
  EXPECT_EQ(events[1].detail, "hello");
  EXPECT_TRUE(events_named(kApprovalEvent).empty());
}

TEST_F(HttpToolTest, LowerCaseHeadIsReadOnlyAndDoesNotWaitForABody) {
  // The method is upper-cased before sending; a HEAD answer gives the status line and an empty
  // body.
  const auto outcome = call({{"url", base() + "/ok"}, {"method", "head"}}, local_only());
  EXPECT_EQ(outcome, ToolOutcome::ok("HTTP 200 OK\n"));
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].method, "HEAD");
}

TEST_F(HttpToolTest, NotFoundIsAnAnswerNotAFailure) {
  // A 404 is an ok outcome holding the status and the body.
  EXPECT_EQ(call({{"url", base() + "/missing"}}, local_only()),
            ToolOutcome::ok("HTTP 404 Not Found\nnope"));
  EXPECT_EQ(stored_events().back().message, "HTTP 404");
}

TEST_F(HttpToolTest, InputErrorsRecordNothing) {
  // The method is shown upper-cased in the error ("ge t" becomes "GE T"), an empty method is
  // refused, a non-string url counts as missing, and only http and https are accepted.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"url", base() + "/ok"}, {"method", "ge t"}}, "不支持的请求方法：GE T"},
      {{{"url", base() + "/ok"}, {"method", ""}}, "不支持的请求方法："},
      {{{"method", "GET"}}, "缺少参数 url"},
      {{{"url", 5}}, "缺少参数 url"},
      {{{"url", "ftp://127.0.0.1/x"}}, "url 必须是有效的 http(s) 地址"},
      {{{"url", "not a url"}}, "url 必须是有效的 http(s) 地址"},
  };
  for (const auto& [input, text] : cases) {
    EXPECT_EQ(call(input, local_only()), ToolOutcome::err(text)) << input.dump();
  }
  // Argument errors occur before any event is stored or request is sent.
  EXPECT_TRUE(stored_events().empty());
  EXPECT_TRUE(seen().empty());
}

struct ApprovalCase {
  const char* method;
  bool allowed;
  const char* risk;
  const char* impact;
};

class HttpApprovalTest : public HttpToolTest, public ::testing::WithParamInterface<ApprovalCase> {};

TEST_P(HttpApprovalTest, AsksWithTheRiskOfMethodAndHost) {
  const ApprovalCase& c = GetParam();
  // Started before the call, which blocks until the background thread answers with a rejection.
  auto answer = answer_next_approval(false);
  RolePermissions permissions = local_only();
  // Replacing the domain list takes the local server out of the allowed hosts.
  if (!c.allowed) permissions.api_domains = {"example.com"};
  const auto outcome = call({{"url", base() + "/echo"}, {"method", c.method}}, permissions);
  answer.get();
  EXPECT_EQ(outcome, ToolOutcome::err("用户拒绝了该网络请求。"));
  const auto approvals = load_task_approvals(ctx().db, task_.id).value();
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].title, "发送网络请求");
  EXPECT_EQ(approvals[0].operation, std::string(c.method) + " " + base() + "/echo");
  EXPECT_EQ(approvals[0].risk, c.risk);
  EXPECT_EQ(approvals[0].impact, c.impact);
  // After a rejection the server receives nothing.
  EXPECT_TRUE(seen().empty());
}

// Risk is "medium" for a GET outside the domains, and for a POST or unknown method inside them;
// only a POST outside the domains is "high".
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpApprovalTest,
    ::testing::Values(ApprovalCase{"GET", false, "medium", "向外部服务发送只读请求"},
                      ApprovalCase{"POST", true, "medium", "可能修改外部服务中的数据"},
                      ApprovalCase{"POST", false, "high", "可能修改外部服务中的数据"},
                      ApprovalCase{"PURGE", true, "medium", "可能修改外部服务中的数据"}));

TEST_F(HttpToolTest, ApprovedPostSendsHeadersAndBodyWithoutAContentTypeOfItsOwn) {
  auto answer = answer_next_approval(true);
  const json input = {{"url", base() + "/echo"},
                      {"method", "post"},
                      {"body", "{\"a\":1}"},
                      {"headers", {{"X-B", "2"}, {"X-A", "1"}, {"X-Num", 3}}}};
  const auto outcome = call(input, local_only());
  answer.get();
  EXPECT_EQ(outcome, ToolOutcome::ok("HTTP 200 OK\n{\"a\":1}"));
  ASSERT_EQ(seen().size(), 1u);
  const httplib::Request req = seen()[0];
  // A body with no Content-Type header given is sent without one.
  EXPECT_FALSE(req.has_header("Content-Type"));
  EXPECT_EQ(req.get_header_value("X-A"), "1");
  EXPECT_EQ(req.get_header_value("X-B"), "2");
  // A header whose value is not a string is dropped rather than sent as text.
  EXPECT_FALSE(req.has_header("X-Num"));
}

TEST_F(HttpToolTest, BodyThatIsNoStringIsNotSent) {
  const auto outcome = call({{"url", base() + "/ok"}, {"body", {{"a", 1}}}}, local_only());
  EXPECT_EQ(outcome, ToolOutcome::ok("HTTP 200 OK\nhello"));
  ASSERT_EQ(seen().size(), 1u);
  // A body that is not a string is ignored, so the GET goes out with an empty body.
  EXPECT_EQ(seen()[0].body, "");
  EXPECT_FALSE(seen()[0].has_header("Content-Type"));
}

TEST_F(HttpToolTest, InjectedHeaderFailsBeforeAnythingIsSent) {
  // A CR/LF in a value, a space in a name, and a NUL in a value each fail the call with the
  // request-failed prefix.
  for (const json& headers : {json{{"X-A", "v\r\nInjected: 1"}}, json{{"Bad Name", "v"}},
                              json{{"X-A", std::string("v\0w", 3)}}}) {
    const auto outcome = call({{"url", base() + "/ok"}, {"headers", headers}}, local_only());
    EXPECT_EQ(outcome.kind, ToolOutcome::Kind::Err) << headers.dump();
    EXPECT_TRUE(outcome.text.starts_with("请求失败：")) << outcome.text;
  }
  // Checked after the loop: none of the three header sets reached the server.
  EXPECT_TRUE(seen().empty());
}

TEST_F(HttpToolTest, RedirectWithinAllowedHostsIsFollowed) {
  EXPECT_EQ(call({{"url", base() + "/hop"}}, local_only()), ToolOutcome::ok("HTTP 200 OK\nhello"));
  // The relative redirect goes to the same allowed host, so the server sees both requests.
  EXPECT_EQ(seen().size(), 2u);
}

TEST_F(HttpToolTest, RedirectToAHostOutsideTheDomainsIsNotFollowed) {
  const auto outcome = call({{"url", base() + "/away"}}, local_only());
  EXPECT_EQ(outcome.kind, ToolOutcome::Kind::Ok);
  EXPECT_TRUE(outcome.text.starts_with(
      "HTTP 302 Found\nLocation: http://localhost:" + std::to_string(server_.port()) + "/ok\n"))
      << outcome.text;
  // The target host is not in the list, so the redirect is returned as the answer, with its
  // Location, and is not followed.
  EXPECT_EQ(seen().size(), 1u);
}

struct ApprovedRedirectCase {
  int status;
  const char* where;  // "host", "port" or "scheme": what differs from the approved address
};

class ApprovedRedirectTest : public HttpToolTest,
                             public ::testing::WithParamInterface<ApprovedRedirectCase> {};

TEST_P(ApprovedRedirectTest, IsNotFollowedOffTheApprovedOriginAndComesBackWithItsLocation) {
  const ApprovedRedirectCase& c = GetParam();
  testing::ScriptedServer other_host(false, "127.0.0.2");
  testing::ScriptedServer other_port;
  const std::string where = c.where;
  const std::string target =
      where == "host"   ? other_host.url("/landing?from=1")
      : where == "port" ? other_port.url("/landing?from=1")
                        : "https://127.0.0.1:" + std::to_string(server_.port()) + "/landing?from=1";
  // The handler captures c and target by reference; both outlive every request made in this test.
  server_.route("POST", "/redirect", [&](const httplib::Request&, httplib::Response& res) {
    res.status = c.status;
    res.set_header("Location", target);
    res.set_content("moved", "text/plain");
  });
  auto answer = answer_next_approval(true);
  const auto outcome = call({{"url", base() + "/redirect?x=1"},
                             {"method", "POST"},
                             {"body", "SECRET-BODY"},
                             {"headers", {{"Content-Type", "text/plain"}}}},
                            local_only());
  answer.get();
  const auto approvals = load_task_approvals(ctx().db, task_.id).value();
  ASSERT_EQ(approvals.size(), 1u);
  // The approval shows the original method and URL, including its query.
  EXPECT_EQ(approvals[0].operation, "POST " + base() + "/redirect?x=1");
  // The result carries the redirect's status, its Location and its own body instead of following
  // it.
  EXPECT_EQ(outcome, ToolOutcome::ok("HTTP " + http_status_line(c.status) +
                                     "\nLocation: " + target + "\nmoved"));
  ASSERT_EQ(seen().size(), 1u);
  // The secret body went out once, to the approved address only.
  EXPECT_EQ(seen()[0].body, "SECRET-BODY");
  EXPECT_TRUE(other_host.requests().empty());
  EXPECT_TRUE(other_port.requests().empty());
  // The stored answer event names the redirect's status.
  EXPECT_EQ(stored_events().back().message, "HTTP " + std::to_string(c.status));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApprovedRedirectTest,
    ::testing::Values(ApprovedRedirectCase{301, "host"}, ApprovedRedirectCase{302, "host"},
                      ApprovedRedirectCase{303, "host"}, ApprovedRedirectCase{307, "host"},
                      ApprovedRedirectCase{308, "host"}, ApprovedRedirectCase{307, "port"},
                      ApprovedRedirectCase{308, "scheme"}));

TEST_F(HttpToolTest, ApprovedRedirectOnTheSameOriginIsFollowed) {
  server_.route("POST", "/see-other", [](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    res.set_header("Location", "/ok");
  });
  auto answer = answer_next_approval(true);
  const auto outcome =
      call({{"url", base() + "/see-other"}, {"method", "POST"}, {"body", "b"}}, local_only());
  answer.get();
  EXPECT_EQ(outcome, ToolOutcome::ok("HTTP 200 OK\nhello"));
  ASSERT_EQ(seen().size(), 2u);
  // After a 303 the follow-up is a GET with an empty body, even though the approved request was a
  // POST.
  EXPECT_EQ(seen()[1].method, "GET");
  EXPECT_EQ(seen()[1].body, "");
}

TEST_F(HttpToolTest, BodyThatBreaksOffGivesTheStatusAndAnEmptyBody) {
  // When the body breaks off, the call still succeeds with the status line and an empty body.
  EXPECT_EQ(call({{"url", base() + "/short"}}, local_only()), ToolOutcome::ok("HTTP 200 OK\n"));
  const auto events = stored_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].message, "HTTP 200");
  EXPECT_EQ(events[1].detail, "");
}

TEST_F(HttpToolTest, LargeBodyIsCutAsTheWholeBodyWouldBe) {
  // The expected text is the reference middle cut of the whole body, although the body arrives in
  // pieces that split characters.
  const std::string expected = reference_truncate_middle(big_body(), kHttpResultLimit);
  EXPECT_EQ(call({{"url", base() + "/big"}}, local_only()),
            ToolOutcome::ok("HTTP 200 OK\n" + expected));
  const auto events = stored_events();
  ASSERT_EQ(events.size(), 2u);
  // The event detail is cut to a different limit than the result.
  EXPECT_EQ(events[1].detail, reference_truncate_middle(big_body(), kHttpEventLimit));

  // Followed by hand within the domains: the redirect's own body is no part of it.
  EXPECT_EQ(call({{"url", base() + "/hop-big"}}, local_only()),
            ToolOutcome::ok("HTTP 200 OK\n" + expected));
}

TEST_F(HttpToolTest, ApprovedRedirectFollowedLeavesItsBodyOut) {
  // A request outside the domains is approved; its redirect stays on its origin.
  auto answer = answer_next_approval(true);
  RolePermissions permissions = local_only();
  permissions.api_domains = {"example.com"};
  const auto outcome = call({{"url", base() + "/hop-big"}}, permissions);
  // The call blocks until the approval arrives; the redirect then stays on the same origin and is
  // followed.
  answer.get();
  EXPECT_EQ(outcome, ToolOutcome::ok("HTTP 200 OK\n" +
                                     reference_truncate_middle(big_body(), kHttpResultLimit)));
}

TEST_F(HttpToolTest, PauseDuringTheExchangeGivesPausedAndNoAnswerEvent) {
  std::thread pauser([this] {
    // Waits up to 3,000 × 10 ms = 30 s for the server to receive the request before stopping the
    // call.
    for (int i = 0; i < 3000 && seen().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop_.request_stop();
  });
  const auto outcome = call({{"url", base() + "/slow"}}, local_only());
  pauser.join();
  // The stop gives a paused outcome; the handler stays blocked until TearDown releases it.
  EXPECT_EQ(outcome, ToolOutcome::paused());
  const auto events = stored_events();
  // Only the request event is stored; no answer event follows a pause.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "GET " + base() + "/slow");
}

TEST_F(HttpToolTest, ExecutorRejectsUnknownNamesExactly) {
  const auto outcome =
      execute_tool(ctx(), task_.id, dir_, "Read_file", local_only(), json::object(), {});
  // Tool names are matched exactly, and an unknown name stores no event.
  EXPECT_EQ(outcome, ToolOutcome::err("未知工具：Read_file"));
  EXPECT_TRUE(stored_events().empty());
}

TEST_F(HttpToolTest, ExecutorRecordsAFailingFileTool) {
  const auto outcome = execute_tool(ctx(), task_.id, dir_, "read_file", local_only(),
                                    json{{"path", "nope.txt"}}, {});
  ASSERT_EQ(outcome.kind, ToolOutcome::Kind::Err);
  const auto events = stored_events();
  // A failing file tool stores one "file" event whose detail is the error text returned to the
  // caller.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "file");
  EXPECT_EQ(events[0].message, "read_file 失败");
  EXPECT_EQ(events[0].detail, outcome.text);
}

TEST_F(HttpToolTest, ExecutorDispatchesHttpRequest) {
  const auto outcome = execute_tool(ctx(), task_.id, dir_, "http_request", local_only(),
                                    json{{"url", base() + "/ok"}}, {});
  // execute_tool hands http_request to the HTTP tool and returns its outcome unchanged.
  EXPECT_EQ(outcome, ToolOutcome::ok("HTTP 200 OK\nhello"));
}

}  // namespace
}  // namespace korvale
