// Pool settings of the miner, built once by start-up and read (never changed) by every
// stratum::session call of the reconnect loop.
#pragma once

#include <optional>
#include <string>

namespace stratum {

struct SessionConfig {
  // Share difficulty to suggest right after subscribing; absent: nothing is suggested.
  std::optional<double> suggest_difficulty;
  // "host:port", exactly as given or the built-in default for the payout mode.
  std::string pool;
  // Login name: the payout address, optionally ".rig".
  std::string user;
  // Sent with mining.authorize only. A secret: never print or log it.
  std::string password;
  // What the pool sees in mining.subscribe: the program's name and version ("kyv-miner/2.4.0").
  std::string user_agent;
};

}  // namespace stratum
