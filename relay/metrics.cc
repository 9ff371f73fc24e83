/*
 * Renders the Metrics counters as Prometheus text. Each metric gets a HELP and a TYPE line from
 * family, then sample lines, and every name is prefixed "tavrin_relay_". render first appends the
 * gauges and counters that are always present, then the Redis and cluster ones only when the
 * cluster flag is set. It ends with a single refused_total family holding one labelled sample per
 * Refusal reason. The output is one string built by appending, and no state is kept between calls.
 */
#include "relay/metrics.h"

namespace tavrin::relay {
namespace {

// Writes the two header lines that come before a family's samples; the help text is appended
// exactly as given, with no escaping.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out.append("# HELP tavrin_relay_").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE tavrin_relay_").append(name).append(" ").append(type).append("\n");
}

// Writes "tavrin_relay_<name><labels> <value>"; labels go straight after the name, so they must
// already be a whole brace-enclosed set such as {reason="text"}, or empty for an unlabelled
// sample.
void sample(std::string& out, const char* name, uint64_t value, const char* labels = "") {
  out.append("tavrin_relay_").append(name).append(labels).append(" ");
  out.append(std::to_string(value)).append("\n");
}

// A family with exactly one unlabelled sample, which is the shape of every metric here except
// refused_total.
void metric(std::string& out, const char* name, const char* type, const char* help,
            uint64_t value) {
  family(out, name, type, help);
  sample(out, name, value);
}

}  // namespace

// kCount only sizes the refused array and names no reason, so it, like any value outside the
// enumerators, yields "unknown".
const char* refusal_name(Refusal r) {
  switch (r) {
    case Refusal::kOversize: return "oversize";
    case Refusal::kGroundRequest: return "ground_request";
    case Refusal::kText: return "text";
    case Refusal::kEmpty: return "empty";
    case Refusal::kNotice: return "notice";
    case Refusal::kHelloMissing: return "hello_missing";
    case Refusal::kHelloMalformed: return "hello_malformed";
    case Refusal::kHelloKey: return "hello_key";
    case Refusal::kUploadKey: return "upload_key";
    case Refusal::kUploadSize: return "upload_size";
    case Refusal::kUploadQuota: return "upload_quota";
    case Refusal::kConnections: return "connections";
    case Refusal::kRooms: return "rooms";
    case Refusal::kMembers: return "members";
    case Refusal::kHelloProof: return "hello_proof";
    case Refusal::kImpostor: return "impostor";
    case Refusal::kUnverified: return "unverified_notice";
    case Refusal::kConnectionShare: return "connection_share";
    case Refusal::kRoomShare: return "room_share";
    case Refusal::kMemberShare: return "member_share";
    case Refusal::kNoticeShare: return "notice_share";
    case Refusal::kCount: break;
  }
  return "unknown";
}

std::string Metrics::render() const {
  std::string out;
  // Only a starting capacity: the string still grows if the text runs longer.
  out.reserve(4096);
  metric(out, "connections", "gauge", "Open TCP connections.", connections);
  metric(out, "members", "gauge", "WebSocket members joined to a room.", members);
  metric(out, "unverified_members", "gauge",
         "Members whose hello proved no key (clients that predate proofs).", unverified);
  metric(out, "rooms", "gauge", "Rooms held.", rooms);
  metric(out, "connections_accepted_total", "counter", "TCP connections accepted.", accepted);
  metric(out, "frames_in_total", "counter", "Binary messages received from members.",
         frames_in);
  metric(out, "bytes_in_total", "counter", "Bytes of binary messages received.", bytes_in);
  metric(out, "frames_out_total", "counter", "Binary messages written to members.", frames_out);
  metric(out, "bytes_out_total", "counter", "Bytes of binary messages written.", bytes_out);
  metric(out, "dropped_frames_total", "counter",
         "Queued frames dropped because a member's send queue was full.", dropped);
  metric(out, "notices_total", "counter", "Notices recorded (kinds 4, 6, 7).", notices);
  metric(out, "ground_requests_total", "counter", "Ground requests sent to members.",
         ground_requests);
  metric(out, "blob_puts_total", "counter", "Blobs stored.", blob_puts);
  metric(out, "blob_put_bytes_total", "counter", "Bytes of blobs stored.", blob_put_bytes);
  metric(out, "blob_gets_total", "counter", "Blobs served.", blob_gets);
  metric(out, "blob_get_bytes_total", "counter", "Bytes of blobs served.", blob_get_bytes);
  // On a relay outside a cluster these families are absent from the output, not reported as zero.
  if (cluster) {
    metric(out, "redis_up", "gauge", "1 while the relay is connected to Redis.", redis_up);
    metric(out, "redis_connects_total", "counter", "Connections to Redis made, first and later.",
           redis_connects);
    metric(out, "cluster_published_total", "counter", "Frames published to the other relays.",
           cluster_published);
    metric(out, "cluster_received_total", "counter", "Frames received from the other relays.",
           cluster_received);
    metric(out, "cluster_dropped_total", "counter",
           "Frames and notices not passed to the other relays: Redis down or behind.",
           cluster_dropped);
  }
  // One HELP/TYPE pair covers all reasons, and a sample follows for every reason, including those
  // still at zero.
  family(out, "refused_total", "counter", "Messages and connections refused, by reason.");
  // The index converts back to a Refusal because refused has kCount entries and the enumerators
  // run from 0 without gaps; for example, i = 2 is kText and gives
  // tavrin_relay_refused_total{reason="text"} followed by its count.
  for (size_t i = 0; i < refused.size(); ++i) {
    const std::string labels =
        std::string("{reason=\"") + refusal_name(static_cast<Refusal>(i)) + "\"}";
    sample(out, "refused_total", refused[i], labels.c_str());
  }
  return out;
}

}  // namespace tavrin::relay
