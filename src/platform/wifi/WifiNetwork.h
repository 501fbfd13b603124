#pragma once
// One Wi-Fi network as a scan sees it: its name and its base station.
#include <optional>
#include <string>

namespace telvo::wifi {

struct WifiNetwork {
    std::optional<std::string> ssid;   // raw bytes, as the access point sends them
    std::optional<std::string> bssid;  // "aa:bb:cc:dd:ee:ff"
};

}  // namespace telvo::wifi
