/*
 * Runs the provider token functions (read, save, has, delete) against a CredentialStore. The
 * parameterized tests use MemoryCredentialStore, and also SecretServiceCredentialStore when
 * KORVALE_REQUIRE_SECRET_SERVICE is set. Each of them gets a fresh service id in SetUp and deletes
 * its token in TearDown. The remaining tests pin down the user and target names built from an id,
 * and the error text that prefixes each store failure with its operation. They also cover the
 * length limits on ids and tokens, and the UTF-8 checks on save and read that keep bad bytes out
 * of the store.
 */
#include "secrets/provider_token.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "common/error.h"
#include "secrets/credential_store.h"

namespace korvale {
namespace {

bool secret_service_required() {
  const char* flag = std::getenv("KORVALE_REQUIRE_SECRET_SERVICE");
  // Any non-empty value except "0" turns the flag on; unset, empty or "0" leaves it off.
  return flag != nullptr && *flag != '\0' && std::string(flag) != "0";
}

// A service id no other test (or earlier run against the same keyring) uses.
std::string fresh_provider_id() {
  // The process id, a random number and this per-process counter keep ids apart between runs,
  // between processes sharing one keyring, and between calls within one test.
  static std::atomic<int> counter{0};
  std::random_device random;
  return "prov_test" + std::to_string(getpid()) + "x" + std::to_string(random()) + "x" +
         std::to_string(counter++);
}

enum class Backend { kMemory, kSecretService };

class ProviderTokenTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kSecretService) {
      if (!secret_service_required()) {
        // Skipping here leaves store_ null, which is why TearDown checks it before deleting.
        GTEST_SKIP() << "KORVALE_REQUIRE_SECRET_SERVICE is not set";
      }
      store_ = std::make_unique<SecretServiceCredentialStore>();
    } else {
      store_ = std::make_unique<MemoryCredentialStore>();
    }
    id_ = fresh_provider_id();
  }
  void TearDown() override {
    // The result is ignored, since a test may already have deleted the token or never saved one.
    if (store_) (void)delete_provider_token(*store_, id_);
  }

  std::unique_ptr<CredentialStore> store_;
  std::string id_;
};

TEST_P(ProviderTokenTest, ReadingANeverStoredTokenGivesNoneAndDeletingItSucceeds) {
  // A token that was never saved reads as a successful result holding an empty optional, not as an
  // error.
  auto token = read_provider_token(*store_, id_);
  ASSERT_TRUE(token) << error_text(token.error());
  EXPECT_FALSE(token->has_value());
  EXPECT_FALSE(has_provider_token(*store_, id_));
  auto deleted = delete_provider_token(*store_, id_);
  EXPECT_TRUE(deleted) << error_text(deleted.error());
}

TEST_P(ProviderTokenTest, SavingTwiceKeepsOnlyTheSecond) {
  ASSERT_TRUE(save_provider_token(*store_, id_, "sk-first-token"));
  ASSERT_TRUE(save_provider_token(*store_, id_, "sk-second-token"));
  auto token = read_provider_token(*store_, id_);
  ASSERT_TRUE(token) << error_text(token.error());
  EXPECT_EQ(token->value_or(""), "sk-second-token");
  EXPECT_TRUE(has_provider_token(*store_, id_));
}

TEST_P(ProviderTokenTest, TokenBytesRoundTripExactly) {
  // Leading and trailing spaces, multi-byte text and a NUL byte all survive.
  const std::string token = std::string(" sk-\u5bc6\u94a5\U0001F511 ") + '\0' + "tail ";
  auto saved = save_provider_token(*store_, id_, token);
  ASSERT_TRUE(saved) << error_text(saved.error());
  auto read = read_provider_token(*store_, id_);
  ASSERT_TRUE(read) << error_text(read.error());
  EXPECT_EQ(read->value_or("<none>"), token);
}

TEST_P(ProviderTokenTest, DeleteRemovesTheToken) {
  ASSERT_TRUE(save_provider_token(*store_, id_, "sk-to-be-deleted"));
  ASSERT_TRUE(delete_provider_token(*store_, id_));
  auto token = read_provider_token(*store_, id_);
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->has_value());
}

TEST_P(ProviderTokenTest, TokenOf1280Utf16UnitsIsStoredAnd1281Fails) {
  // U+1F511 takes two UTF-16 code units: 640 of them are exactly at the limit.
  std::string at_limit;
  for (int i = 0; i < 640; ++i) at_limit += "\U0001F511";
  auto saved = save_provider_token(*store_, id_, at_limit);
  ASSERT_TRUE(saved) << error_text(saved.error());
  EXPECT_EQ(read_provider_token(*store_, id_)->value_or(""), at_limit);

  // 1281 ASCII bytes are 1281 UTF-16 units, one more than the 1280 stored above; the message
  // states the limit as 2560, which is two bytes for each of 1280 units.
  auto over = save_provider_token(*store_, id_, std::string(1281, 'k'));
  ASSERT_FALSE(over);
  EXPECT_EQ(error_text(over.error()),
            "保存凭据失败: Attribute 'password encoded as UTF-16' is longer than platform limit "
            "of 2560 chars");
  // The earlier token is still there.
  EXPECT_EQ(read_provider_token(*store_, id_)->value_or(""), at_limit);
}

TEST_P(ProviderTokenTest, TwoServicesKeepSeparateTokens) {
  const std::string other = fresh_provider_id();
  ASSERT_TRUE(save_provider_token(*store_, id_, "sk-one-token"));
  ASSERT_TRUE(save_provider_token(*store_, other, "sk-two-token"));
  EXPECT_EQ(read_provider_token(*store_, id_)->value_or(""), "sk-one-token");
  EXPECT_EQ(read_provider_token(*store_, other)->value_or(""), "sk-two-token");
  // Deleting the second id must not touch the token saved under the first.
  ASSERT_TRUE(delete_provider_token(*store_, other));
  EXPECT_EQ(read_provider_token(*store_, id_)->value_or(""), "sk-one-token");
}

INSTANTIATE_TEST_SUITE_P(Backends, ProviderTokenTest,
                         testing::Values(Backend::kMemory, Backend::kSecretService),
                         [](const testing::TestParamInfo<Backend>& info) {
                           // These strings become the last part of each test's name, such as
                           // Backends/ProviderTokenTest.X/Memory.
                           return info.param == Backend::kMemory ? "Memory" : "SecretService";
                         });

TEST(ProviderCredentialEntryTest, NamesFollowTheServiceId) {
  // The id is used as given: the user is "provider:" followed by the id, and the target appends a
  // fixed suffix to that user.
  auto entry = provider_credential_entry("prov_0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->user, "provider:prov_0123456789abcdef0123456789abcdef");
  EXPECT_EQ(entry->target, "provider:prov_0123456789abcdef0123456789abcdef.korvale-zontrel");
}

TEST(ProviderCredentialEntryTest, OverLongIdFailsEveryOperationBeforeTheStore) {
  MemoryCredentialStore store;
  // The user name built from this id is "provider:" plus 600 characters, over the 513-character
  // limit. Read, save and delete therefore all fail on the name with the same message, and
  // entries() stays empty.
  const std::string id(600, 'x');
  const std::string expected =
      "无法访问系统凭据存储: Attribute 'user' is longer than platform limit of 513 chars";
  auto read = read_provider_token(store, id);
  ASSERT_FALSE(read);
  EXPECT_EQ(error_text(read.error()), expected);
  auto saved = save_provider_token(store, id, "sk-abcdefgh");
  ASSERT_FALSE(saved);
  EXPECT_EQ(error_text(saved.error()), expected);
  auto deleted = delete_provider_token(store, id);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(error_text(deleted.error()), expected);
  EXPECT_TRUE(store.entries().empty());
}

TEST(ProviderTokenFailureTest, StoreFailuresCarryTheOperationAndTheStoreText) {
  MemoryCredentialStore store;
  ASSERT_TRUE(save_provider_token(store, "prov_a", "sk-abcdefgh"));
  // From here on the store's calls fail with this text, which each operation reports after its own
  // prefix.
  store.set_failure("bus gone");

  auto read = read_provider_token(store, "prov_a");
  ASSERT_FALSE(read);
  EXPECT_EQ(error_text(read.error()), "读取凭据失败: Platform secure storage failure: bus gone");
  // has_provider_token answers false on a read error rather than passing the error on.
  EXPECT_FALSE(has_provider_token(store, "prov_a"));

  auto saved = save_provider_token(store, "prov_a", "sk-other");
  ASSERT_FALSE(saved);
  EXPECT_EQ(error_text(saved.error()), "保存凭据失败: Platform secure storage failure: bus gone");

  auto deleted = delete_provider_token(store, "prov_a");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(error_text(deleted.error()), "删除凭据失败: Platform secure storage failure: bus gone");

  // Clearing the failure shows that the token saved before it is still intact.
  store.set_failure(std::nullopt);
  EXPECT_EQ(read_provider_token(store, "prov_a")->value_or(""), "sk-abcdefgh");
}

TEST(ProviderTokenFailureTest, UndecodableStoredSecretIsAReadFailure) {
  MemoryCredentialStore store;
  // Writes raw bytes straight under the user name, so save_provider_token's UTF-8 check never sees
  // them.
  ASSERT_TRUE(store.write("provider:prov_a", std::string("\xff\xfe", 2)));
  auto read = read_provider_token(store, "prov_a");
  ASSERT_FALSE(read);
  EXPECT_EQ(error_text(read.error()), "读取凭据失败: Data is not UTF-8 encoded");
  EXPECT_FALSE(has_provider_token(store, "prov_a"));
}

TEST(ProviderTokenFailureTest, NonUtf8TokenIsRefusedAndNothingIsStored) {
  MemoryCredentialStore store;
  // The token ends partway through a multi-byte UTF-8 sequence.
  auto saved = save_provider_token(store, "prov_a", std::string("sk-\xc3", 4));
  ASSERT_FALSE(saved);
  EXPECT_EQ(error_text(saved.error()), "保存凭据失败: Data is not UTF-8 encoded");
  EXPECT_TRUE(store.entries().empty());
}

TEST(ProviderTokenStorageTest, TheStoreSeesTheProviderUserName) {
  MemoryCredentialStore store;
  ASSERT_TRUE(save_provider_token(store, "prov_abc", "sk-abcdefgh"));
  auto entries = store.entries();
  ASSERT_EQ(entries.size(), 1u);
  // The store keys its entries by the prefixed user name, not by the bare id.
  EXPECT_EQ(entries.begin()->first, "provider:prov_abc");
}

}  // namespace
}  // namespace korvale
