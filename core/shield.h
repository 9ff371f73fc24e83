// The shield as the Blackboard methods see it: one call each for
// submit_tensor, resolve, root_acfa and convicted, over a replica's shared
// state. Quantising, hashing and signing happen before the state lock is
// taken; everything that reads or writes the shield state or the key
// directory happens under it.
#ifndef TAVRIN_CORE_SHIELD_H_
#define TAVRIN_CORE_SHIELD_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/acfa.h"
#include "core/contribution.h"
#include "core/hash.h"
#include "core/identity.h"
#include "core/state.h"

namespace tavrin {

// Signs the values (quantised) for the round as this node and delivers them
// to the local shield state. Returns the content hash.
std::expected<Digest, Fault> submit_tensor(SharedState& state, const Identity& identity,
                                           std::span<const double> values, uint64_t round);

// Why submit_tensor_once did not submit.
struct SubmitRefusal {
  bool fault = false;  // the state lock is poisoned; otherwise a refused round
  std::string message;
};

// submit_tensor for a caller that must not convict itself by mistake: when
// this identity already signed a different vector for the round (seen by
// any replica of this process that holds the identity, or in the shield
// state, which brings in what other processes with the identity sent to the
// room), nothing is signed and the refusal names the round and the earlier
// tensor's name where it is known. The same vector again is accepted.
std::expected<Digest, SubmitRefusal> submit_tensor_once(SharedState& state,
                                                        const Identity& identity,
                                                        std::string_view name,
                                                        std::span<const double> values,
                                                        uint64_t round);

struct Resolution {
  std::optional<std::vector<double>> aggregate;  // Q16.16 back to doubles
  Digest root{};
  std::vector<uint64_t> convicted;  // ascending
};

// What resolve returns, over a shield state and directory at hand.
Resolution resolve_state(const AcfaState& acfa, const KeyDirectory& directory, uint64_t round,
                         uint64_t f);
std::expected<Resolution, Fault> resolve(SharedState& state, uint64_t round, uint64_t f);
// The same over a shield state in its wire form, with a directory holding
// each given key under its own node number. Nothing when the state does not
// decode. For tools and tests that hold no replica.
std::optional<Resolution> resolve_wire(std::string_view state, std::span<const PublicKey> keys,
                                       uint64_t round, uint64_t f);
// Why a resolve of a round gave no aggregate, for the caller to be told.
// Exactly one of these holds whenever the aggregate is none:
//   kRoundUnseen    the replica holds no contribution for the round (not
//                   submitted yet, or not synced here yet);
//   kAllConvicted   every contribution of the round comes from a convicted
//                   signer;
//   kTooFew         fewer than f + 3 candidates: signers with exactly one
//                   verified vector in the round (of the most common
//                   length), not convicted, with a key in the directory.
enum class Shortfall { kNone, kRoundUnseen, kAllConvicted, kTooFew };

struct ShortfallReport {
  Shortfall kind = Shortfall::kNone;
  size_t stored = 0;    // contributions of the round held, every signer
  size_t eligible = 0;  // candidates of the round
};

ShortfallReport shortfall_state(const AcfaState& acfa, const KeyDirectory& directory,
                                uint64_t round, uint64_t f);
std::expected<ShortfallReport, Fault> shortfall(SharedState& state, uint64_t round, uint64_t f);
// One sentence for the caller: the reason and, for kTooFew, the numbers.
std::string describe(const ShortfallReport& report, uint64_t round, uint64_t f);

std::expected<Digest, Fault> root_acfa(SharedState& state);
std::expected<std::vector<uint64_t>, Fault> convicted(SharedState& state);

}  // namespace tavrin

#endif  // TAVRIN_CORE_SHIELD_H_
