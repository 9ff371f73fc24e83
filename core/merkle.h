// Order-independent Merkle root over 32-byte leaves.
//
// leaf node  = SHA-256(00 || leaf); nodes sorted ascending (duplicates kept);
// inner node = SHA-256(01 || left || right), an odd level repeats its last
// node; the empty list has the root SHA-256(00 "empty").
#ifndef TAVRIN_CORE_MERKLE_H_
#define TAVRIN_CORE_MERKLE_H_

#include <string>
#include <vector>

#include "core/hash.h"

namespace tavrin {

class OrSet;

Digest merkle_root(std::vector<Digest> leaves);

// Root over SHA-256 of each live element; the first 8 bytes as 16 lowercase
// hex characters.
std::string l1_root(const OrSet& set);

}  // namespace tavrin

#endif  // TAVRIN_CORE_MERKLE_H_
