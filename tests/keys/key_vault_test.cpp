// The vault with the keys file alone, and with a credential store that works, fails or vanishes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "keys/keys_fixture.h"

namespace obrik::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(VaultTest, WithoutStoreTheKeyGoesToTheFileWithOwnerOnlyMode) {
  set("claude", "sk-ant-file-1");

  EXPECT_EQ(file(), Json({{"claude", "sk-ant-file-1"}}));
  EXPECT_EQ(file_mode(keys_file()), 0600u);
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "Stored claude key in " + keys_file().string()));
  EXPECT_EQ(get("claude"), "sk-ant-file-1");
  EXPECT_THAT(list(), ElementsAre("claude"));
  expect_never_logged("sk-ant-file-1");
}

TEST_F(VaultTest, WithStoreTheFileHoldsOnlyTheMarker) {
  use_store();
  set("claude", "sk-ant-store-1");

  EXPECT_EQ(store_->entry("claude"), "sk-ant-store-1");
  EXPECT_EQ(file(), Json({{"claude", ""}}));
  EXPECT_EQ(file_mode(keys_file()), 0600u);
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "Stored claude key in system keychain"));
  EXPECT_EQ(get("claude"), "sk-ant-store-1");
  EXPECT_THAT(list(), ElementsAre("claude"));
  expect_never_logged("sk-ant-store-1");
}

TEST_F(VaultTest, StoreThatRefusesTheWriteFallsBackToTheFile) {
  use_store();
  store_->fail_writes = "Cannot create an item in a locked collection";
  set("openai", "sk-openai-2");

  EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                             "Keychain failed (Cannot create an item in a locked collection), falling back to file "
                             "storage"));
  EXPECT_EQ(file(), Json({{"openai", "sk-openai-2"}}));
  EXPECT_EQ(get("openai"), "sk-openai-2");
  expect_never_logged("sk-openai-2");
}

// The service went away after start-up: reads fail, the file still answers for what it holds.
TEST_F(VaultTest, StoreThatStopsAnsweringLeavesTheFileInCharge) {
  use_store();
  set("claude", "sk-in-store");
  store_->fail_reads = "The name org.freedesktop.secrets was not provided by any .service files";
  store_->fail_writes = store_->fail_reads;

  EXPECT_EQ(get("claude"), std::nullopt);  // the file holds only the marker
  EXPECT_TRUE(logs_.contains(spdlog::level::debug, "Keychain read failed: The name org.freedesktop.secrets"));

  set("openai", "sk-openai-after");
  EXPECT_EQ(get("openai"), "sk-openai-after");
  // Nothing the file held is lost; the store's failed probe ends the listing early.
  EXPECT_EQ(file(), Json({{"claude", ""}, {"openai", "sk-openai-after"}}));
  EXPECT_THAT(list(), ElementsAre("claude", "openai"));
  EXPECT_TRUE(logs_.contains(spdlog::level::debug, "Keychain list failed"));
}

TEST_F(VaultTest, AProfileKeyAloneMakesOllamaCount) {
  write_file(R"({"ollama:team1": "k-team1"})");
  EXPECT_THAT(list(), ElementsAre("ollama", "ollama:team1"));
  EXPECT_EQ(get("ollama:team1"), "k-team1");
  EXPECT_EQ(get("ollama"), std::nullopt);
}

TEST_F(VaultTest, ReservedMembersAreNeverListedAndSurviveWrites) {
  write_file(R"({"obrik_device": "dev-123", "openai": "sk-o"})");
  EXPECT_THAT(list(), ElementsAre("openai"));

  set("claude", "sk-c");
  del("openai");
  EXPECT_EQ(file(), Json({{"obrik_device", "dev-123"}, {"claude", "sk-c"}}));
  EXPECT_THAT(list(), ElementsAre("claude"));
}

TEST_F(VaultTest, StoreAccountsCountWithoutAFileEntry) {
  use_store();
  store_->entries[std::string(keys::SERVICE_NAME) + "/ollama"] = "k-ollama";
  store_->entries[std::string(keys::SERVICE_NAME) + "/openai"] = "";  // an empty secret is no key
  EXPECT_THAT(list(), ElementsAre("ollama"));
}

TEST_F(VaultTest, DeletingWhatExistsNowhereSucceeds) {
  del("gemini");
  EXPECT_FALSE(std::filesystem::exists(keys_file()));

  use_store();
  del("claude");
  write_file(R"({"openai": "sk"})");
  del("claude");
  EXPECT_EQ(file(), Json({{"openai", "sk"}}));
}

TEST_F(VaultTest, DeleteRemovesTheKeyFromStoreAndFile) {
  use_store();
  set("claude", "sk-1");
  write_file(R"({"claude": "", "ollama:team1": "k"})");
  del("claude");
  del("ollama:team1");
  EXPECT_EQ(store_->entry("claude"), std::nullopt);
  EXPECT_EQ(file(), Json::object());
  EXPECT_THAT(list(), IsEmpty());
  EXPECT_EQ(get("claude"), std::nullopt);
}

// A store failure fails the delete, unless the store says the entry was not found.
TEST_F(VaultTest, DeleteFailsOnlyForRealStoreErrors) {
  struct Case {
    std::string store_error;
    bool fails;
  };
  for (const Case& c : {Case{"org.freedesktop.DBus.Error.NoReply: no reply", true},
                        Case{"Item Not Found in collection", false}}) {
    SCOPED_TRACE(c.store_error);
    use_store();
    write_file(R"({"claude": ""})");
    store_->fail_removes = c.store_error;
    if (c.fails) {
      try {
        del("claude");
        ADD_FAILURE() << "delete succeeded";
      } catch (const keys::KeyVaultError& e) {
        EXPECT_STREQ(e.what(), "Failed to delete API key");
      }
    } else {
      EXPECT_NO_THROW(del("claude"));
    }
    EXPECT_TRUE(logs_.contains(spdlog::level::debug, "Keychain delete for claude: " + c.store_error));
    // The file's member goes either way.
    EXPECT_EQ(file(), Json::object());
  }
}

TEST_F(VaultTest, AFileThatCannotBeWrittenFailsTheSetUnlessTheStoreHasTheKey) {
  dir_.write("config", "a regular file where the directory should be");
  try {
    set("claude", "sk-lost");
    ADD_FAILURE() << "set succeeded";
  } catch (const keys::KeyVaultError& e) {
    EXPECT_STREQ(e.what(), "Failed to store API key");
  }
  EXPECT_TRUE(logs_.contains(spdlog::level::err, "Failed to set key: "));

  use_store();
  EXPECT_NO_THROW(set("claude", "sk-kept"));
  EXPECT_EQ(get("claude"), "sk-kept");
  expect_never_logged("sk-lost");
  expect_never_logged("sk-kept");
}

// A file that is not JSON counts as empty and is replaced by the next write, its bytes kept aside.
TEST_F(VaultTest, ACorruptFileCountsAsEmptyAndIsReplacedByTheNextSet) {
  write_file("{\"claude\": \"sk-half");
  EXPECT_EQ(get("claude"), std::nullopt);
  EXPECT_THAT(list(), IsEmpty());

  set("openai", "sk-o");
  EXPECT_EQ(file(), Json({{"openai", "sk-o"}}));
  EXPECT_EQ(file_mode(keys_file()), 0600u);
  auto aside = keys_file();
  aside += ".corrupt";
  EXPECT_EQ(core::read_file(aside), "{\"claude\": \"sk-half");
  EXPECT_EQ(file_mode(aside), 0600u);
}

// JSON that is not an object cannot serve as the index: reads give nothing, writes fail rather than
// replace it, and a delete with nothing to remove leaves it alone.
TEST_F(VaultTest, AFileThatIsNotAnObjectIsNeverOverwritten) {
  for (const std::string content : {"[\"claude\", \"openai\"]", "\"sk-bare\"", "42"}) {
    SCOPED_TRACE(content);
    use_file_only();
    write_file(content);
    EXPECT_EQ(get("claude"), std::nullopt);
    EXPECT_THAT(list(), IsEmpty());
    EXPECT_THROW(set("claude", "sk-x"), keys::KeyVaultError);
    EXPECT_THROW(del("claude"), keys::KeyVaultError);
    EXPECT_EQ(core::read_file(keys_file()), content);

    use_store();  // with a store the key is safe there; the file stays as it is
    EXPECT_NO_THROW(set("claude", "sk-y"));
    EXPECT_EQ(get("claude"), "sk-y");
    EXPECT_EQ(core::read_file(keys_file()), content);
  }
}

// Operations started together run one after another: no read-change-write loses another's change.
TEST_F(VaultTest, ConcurrentSetsAllLand) {
  use_store();
  store_->fail_writes = "locked";  // every key goes through the file
  int done = 0;
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(
        core::event_loop(),
        [this, i, &done]() -> Awaitable<void> {
          co_await vault_.set("ollama:p" + std::to_string(i), "k" + std::to_string(i));
          ++done;
        },
        asio::detached);
  }
  run_loop_until([&] { return done == 20; });
  EXPECT_EQ(file().size(), 20u);
  EXPECT_EQ(list().size(), 21u);  // the twenty profiles and "ollama"
}

// A slow credential store holds up the vault's thread, not the event loop.
TEST_F(VaultTest, ASlowStoreDoesNotBlockTheLoop) {
  use_store();
  store_->entries[std::string(keys::SERVICE_NAME) + "/claude"] = "sk-slow";
  store_->read_delay = std::chrono::milliseconds(300);
  std::vector<std::string> order;
  asio::co_spawn(
      core::event_loop(),
      [&]() -> Awaitable<void> {
        auto key = co_await vault_.get("claude");
        order.push_back("get:" + key.value_or(""));
      },
      asio::detached);
  asio::post(core::event_loop(), [&] { order.push_back("loop"); });
  run_loop_until([&] { return order.size() == 2; });
  EXPECT_THAT(order, ElementsAre("loop", "get:sk-slow"));
}

TEST(ProfileIds, PatternAcceptsOnlyShortPlainIds) {
  struct Case {
    std::string id;
    bool valid;
  };
  for (const Case& c : {Case{"team_1-A", true}, Case{"a", true}, Case{std::string(64, 'x'), true},
                        Case{std::string(65, 'x'), false}, Case{"", false}, Case{"team 1", false},
                        Case{"a/b", false}, Case{"a.b", false}, Case{"..", false}, Case{"team1\n", false},
                        Case{"t\xc3\xa9", false}}) {
    EXPECT_EQ(keys::is_valid_profile_id(c.id), c.valid) << "'" << c.id << "'";
  }
}

}  // namespace
}  // namespace obrik::test
