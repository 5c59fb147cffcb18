// Reading the user id from a cloud token, and building the relay address from the host setting.
#include "cloud/relay_address.h"

#include <gtest/gtest.h>

#include "cloud_fixture.h"

namespace obrik::test {
namespace {

TEST(RelayAddress, UserIdFromToken) {
  struct Case {
    std::string token;
    std::optional<std::string> user_id;
  };
  const std::vector<Case> cases = {
      {make_token({{"userId", "u-1"}, {"sub", "other"}}), "u-1"},
      {make_token({{"sub", "from-sub"}}), "from-sub"},
      {make_token({{"userId", ""}, {"sub", "fallback"}}), "fallback"},
      {make_token({{"userId", nullptr}, {"sub", "fallback"}}), "fallback"},
      {make_token({{"name", "nobody"}}), std::nullopt},
      {"header.payload", std::nullopt},  // two segments
      {"a.b.c.d", std::nullopt},         // four segments
      {"a." + base64url("not json") + ".c", std::nullopt},
      {"a.!!!.c", std::nullopt},                         // not base64url
      {"a." + base64url("[1,2]") + ".c", std::nullopt},  // JSON, not an object
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::user_id_from_token(c.token), c.user_id) << c.token;
}

TEST(RelayAddress, PaddingOfThePayloadIsOptional) {
  // Payload lengths that leave 0, 1 and 2 padding characters.
  for (std::string id : {"a", "ab", "abc", "abcd"}) {
    const std::string payload = Json{{"userId", id}}.dump();
    std::string padded = base64url(payload);
    while (padded.size() % 4) padded += '=';
    EXPECT_EQ(cloud::user_id_from_token("h." + padded + ".s"), id);
    EXPECT_EQ(cloud::user_id_from_token("h." + base64url(payload) + ".s"), id);
  }
}

TEST(RelayAddress, HostAndScheme) {
  struct Case {
    std::string setting;
    std::string host;
    std::string scheme;
  };
  const std::vector<Case> cases = {
      {"https://relay.example.com ", "relay.example.com", "wss"},
      {"  relay.example.com", "relay.example.com", "wss"},
      {"http://localhost:1999", "localhost:1999", "ws"},
      {"localhost", "localhost", "ws"},
      {"ws://127.0.0.1:4321", "127.0.0.1:4321", "ws"},
      {"[::1]:8080", "[::1]:8080", "ws"},
      // A written ws:// never downgrades a remote relay, and a look-alike name is not local.
      {"ws://relay.example.com", "relay.example.com", "wss"},
      {"localhost.example.com", "localhost.example.com", "wss"},
      {"127.0.0.1.example.com", "127.0.0.1.example.com", "wss"},
  };
  for (const auto& c : cases) {
    const std::string host = cloud::normalise_relay_host(c.setting);
    EXPECT_EQ(host, c.host) << c.setting;
    EXPECT_EQ(cloud::relay_scheme(host), c.scheme) << c.setting;
  }
  EXPECT_EQ(cloud::relay_url("https://relay.example.com", "user-7", "d-1"),
            "wss://relay.example.com/parties/daemon/user-7?daemon=true&daemonId=d-1");
}

}  // namespace
}  // namespace obrik::test
