#include "platform/secret_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/error.h"

namespace korvale {
namespace {

// Without any session bus libsecret cannot reach a Secret Service: the failure is an
// error that says so and keeps libsecret's text, never an empty "no token".
TEST(SecretServiceUnreachableTest, NoSessionBusIsAClearError) {
  // A child process, so the bus address of this process stays intact for other tests.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvale-test-bus", 1);
    unsetenv("DISPLAY");
    auto read = secret_service_read("korvale-zontrel", "provider:prov_x");
    std::string text = read ? "no error" : error_text(read.error());
    (void)!write(pipe_fds[1], text.data(), text.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(text.rfind("Couldn't access platform secure storage: the Secret Service is not "
                       "reachable: ",
                       0),
            0u)
      << text;
  EXPECT_GT(text.size(), 80u) << "libsecret's own text is missing: " << text;
}

}  // namespace
}  // namespace korvale
