// How keys learned from the room enter a replica's key directory.
//
// A node number is the hash of its key, so anyone can make as many valid
// directory entries as they like, and every replica keeps the ones it learns.
// Unbounded, one member could grow every honest replica's directory (and the
// work each frame does over it) at will. The bound has to cost the flooder,
// not the room:
//
//  - The directory holds at most kMaxKeys entries. An honest room of 1,000
//    members stays far below it.
//  - A key that nothing here waits for enters only while the directory has
//    room, and at most kKeysPerBeat of them per beat: a flood fills the
//    directory no faster than that, and the work per frame stays bounded.
//  - A key that material held here waits for (a held contribution it signed,
//    or a proof against it arriving with it) has standing: it enters whatever
//    the beat's allowance, and when the directory is full it takes the place
//    of a key without standing. Held contributions are bounded (kMaxPending),
//    so this path cannot be used to flood either.
//  - The own key and the keys of signers with accepted contributions, held
//    contributions or proofs are never evicted for a key without standing.
//    When the directory is full of keys that all have standing, a waiting key
//    displaces the newest key whose only standing is a proof against it (and
//    that proof goes with it): a flooder that convicts its own throwaway keys
//    cannot lock the room's new members out, and a key evicted that way is
//    convicted again once it comes back with its proof.
//
// What a replica passes on in its shield frames is bounded the same way:
// its own key, keys it knew from the start, and the keys of signers whose
// contributions or proofs it holds; a key learned from the room that nothing
// here depends on is not forwarded. Every member sends its own key itself,
// so the room still learns every member's key, and a flood of keys reaches
// only the replicas that hear the flooder, not every frame of the room (a
// frame holding thousands of keys would pass the relay's cap).
//
// An honest member whose key is refused while a flood lasts loses nothing it
// has signed: its contributions wait in the holding area, which gives its key
// standing the next time a frame carries it, and every shield frame carries
// the sender's directory.
#ifndef TAVRIN_CORE_DIRECTORY_H_
#define TAVRIN_CORE_DIRECTORY_H_

#include <cstdint>
#include <set>

#include "core/acfa.h"
#include "core/contribution.h"

namespace tavrin {

// One sync beat has passed: the beat count advances and the beat's
// allowance of new keys is renewed.
void next_beat(AcfaState& state);

// Signers whose key the held material waits for: the signers of held
// contributions, and the signers named by proofs in `arriving` (the state
// that came with the keys).
std::set<uint64_t> awaited_signers(const AcfaState& state, const AcfaState& arriving);

// The entries of directory that shield frames carry (see above).
KeyDirectory shared_directory(const KeyDirectory& directory, const AcfaState& state);

// Offers one (node, key) entry learned from the room. True when the key was
// added; false when it was known, forged (it does not hash to node), or
// refused by the bounds above. own is the replica's own node, never evicted.
bool learn_key(KeyDirectory& directory, AcfaState& state, uint64_t own, uint64_t node,
               const PublicKey& key, const std::set<uint64_t>& awaited);

}  // namespace tavrin

#endif  // TAVRIN_CORE_DIRECTORY_H_
