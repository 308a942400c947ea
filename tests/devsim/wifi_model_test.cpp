/*
 * Checks the simulated Wi-Fi by giving set a configuration and asking status what holds at a
 * chosen moment. Most steps pass their own time points, counted from one t0, so hours of waiting
 * cost nothing and the join time can be tested at its exact edge.
 */
#include "devsim/wifi_model.hpp"

#include <gtest/gtest.h>

namespace zelvo::devsim {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const WifiOptions kOptions{.networks = {{"Home", -58, true, "right"}, {"Cafe", -81, false, ""}}, .join_time = 3s};

TEST(WifiModel, JoinsOnlyWithTheRightPasswordAfterTheJoinTime) {
  WifiModel wifi(kOptions);
  const auto t0 = WifiModel::Clock::now();
  ASSERT_TRUE(wifi.set(Json{{"type", "station"}, {"ssid", "Home"}, {"password", "wrong"}, {"enabled", true}}, t0));
  // An hour is far beyond the join time, so it is the password that keeps it offline, not an
  // unfinished join.
  EXPECT_EQ(wifi.status(t0 + 1h)["connected"], false);

  ASSERT_TRUE(wifi.set(Json{{"password", "right"}}, t0));
  EXPECT_EQ(wifi.config()["ssid"], "Home") << "members not sent keep their values";
  EXPECT_EQ(wifi.status(t0 + 2s)["connected"], false);
  // The edge counts as joined: with a join time of 3s, 2s is too early and exactly 3s is enough.
  EXPECT_EQ(wifi.status(t0 + 3s),
            Json({{"connected", true}, {"mode", "station"}, {"ssid", "Home"}, {"ip", "192.168.4.23"}, {"rssi", -58}}));

  ASSERT_TRUE(wifi.set(Json{{"ssid", "Cafe"}, {"password", "anything"}}, t0));
  EXPECT_EQ(wifi.status(t0 + 3s)["connected"], true) << "an open network takes any password";
  EXPECT_FALSE(wifi.set(Json::array(), t0));
}

TEST(WifiModel, KeepsTheOldNetworkUntilANewOneIsJoined) {
  WifiOptions options = kOptions;
  options.keep_old_network = true;
  WifiModel wifi(options);
  const auto t0 = WifiModel::Clock::now();
  EXPECT_EQ(wifi.status(t0)["connected"], false) << "nothing to keep before the first join";
  wifi.set(Json{{"ssid", "Home"}, {"password", "right"}}, t0);
  // Home was joined at 3s, before this change at 5s. Cafe is then due at 8s, so 6s still reports
  // Home.
  wifi.set(Json{{"ssid", "Cafe"}, {"password", ""}}, t0 + 5s);
  EXPECT_EQ(wifi.status(t0 + 6s)["ssid"], "Home") << "still on Home while Cafe is being joined";
  EXPECT_EQ(wifi.status(t0 + 8s)["ssid"], "Cafe");

  // No such network is in the options, so this join cannot complete however long it is given.
  wifi.set(Json{{"ssid", "Nowhere"}}, t0 + 10s);
  const Json stays = wifi.status(t0 + 1h);
  EXPECT_EQ(stays["connected"], true);
  EXPECT_EQ(stays["ssid"], "Cafe") << "a failed join leaves it on the old network";
}

TEST(WifiModel, AccessPointAndOff) {
  WifiModel wifi(kOptions);
  wifi.set(Json{{"type", "ap"}, {"ssid", "Zelvo-AP"}, {"password", ""}, {"enabled", true}});
  EXPECT_EQ(wifi.status(), Json({{"connected", true}, {"mode", "ap"}, {"ssid", "Zelvo-AP"}, {"ip", "192.168.4.1"}, {"clients", 0}}));
  EXPECT_EQ(wifi.scan().size(), 2u);

  // Just the switch is sent, so the stored type stays "ap" while the mode reads "off".
  wifi.set(Json{{"enabled", false}});
  EXPECT_EQ(wifi.status()["mode"], "off");
  EXPECT_EQ(wifi.scan(), Json::array());
  EXPECT_EQ(wifi.config()["type"], "ap");
}

}  // namespace
}  // namespace zelvo::devsim
