// Everything one relay process holds, shared by all its connections.
#ifndef TAVRIN_RELAY_RELAY_H_
#define TAVRIN_RELAY_RELAY_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "relay/blobs.h"
#include "relay/config.h"
#include "relay/hub.h"
#include "relay/keys.h"
#include "relay/metrics.h"
#include "relay/quota.h"
#include "relay/vacancy.h"

namespace tavrin::relay {

class Cluster;

struct Relay {
  Relay(Config c, Keys k, Blobs b, std::string token)
      : config(std::move(c)),
        keys(std::move(k)),
        blobs(std::move(b)),
        admin_token(std::move(token)),
        hub(config.max_rooms, config.max_members, metrics, config.share),
        vacancies(config.room_grace) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  Config config;
  Keys keys;
  Blobs blobs;
  std::optional<Quota> quota;  // none: uploads are not counted
  std::string admin_token;  // empty: the admin API is off
  Metrics metrics;
  Hub hub;
  Vacancies vacancies;  // what the admin listing shows of rooms without members
  uint64_t next_conn = 0;
  // Admin event streams open, oldest first, each with what closes it.
  std::map<uint64_t, std::function<void()>> event_streams;
  uint64_t next_event_stream = 0;
  Cluster* cluster = nullptr;  // set while serving with --redis
};

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_RELAY_H_
