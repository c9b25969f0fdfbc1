#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "util/client_key.h"

namespace netcheck::server {

// A table of at most `capacity` entries by client key that, when full,
// forgets the least recently used one (as nginx's limit_req zones do).
// Every slot is allocated when it is made, so its memory never grows with
// the number of clients; each operation costs a hash lookup and a few
// index updates, never a pass over the table. Not thread-safe: the owner
// holds a lock.
template <typename Value>
class LimiterTable {
 public:
  explicit LimiterTable(std::size_t capacity)
      : nodes_(capacity == 0 ? 1 : capacity), seed_(std::random_device{}()) {
    std::size_t buckets = 1;
    while (buckets < nodes_.size()) buckets *= 2;
    buckets_.assign(buckets, kNone);
    for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
      nodes_[i].next = i + 1 < nodes_.size() ? i + 1 : kNone;
    }
    free_ = 0;
  }

  // The entry of `key`, now the most recently used; a new one is made from
  // `Value{}` (evicting the least recently used when full) and `fresh` set.
  Value& touch(const ClientKey& key, bool& fresh) {
    std::uint32_t& head = buckets_[bucketOf(key)];
    for (std::uint32_t i = head; i != kNone; i = nodes_[i].chain) {
      if (nodes_[i].key == key) {
        moveToFront(i);
        fresh = false;
        return nodes_[i].value;
      }
    }
    if (free_ == kNone) remove(oldest_);
    std::uint32_t i = free_;
    free_ = nodes_[i].next;
    Node& node = nodes_[i];
    node.key = key;
    node.value = Value{};
    std::uint32_t& bucket = buckets_[bucketOf(key)];
    node.chain = bucket;
    bucket = i;
    linkFront(i);
    ++size_;
    fresh = true;
    return node.value;
  }

  // The entry of `key` without making it or changing its place; null when absent.
  Value* find(const ClientKey& key) {
    std::uint32_t i = indexOf(key);
    return i == kNone ? nullptr : &nodes_[i].value;
  }

  void erase(const ClientKey& key) {
    std::uint32_t i = indexOf(key);
    if (i != kNone) remove(i);
  }

  // Looks at no more than `steps` entries from the least recently used end
  // and drops those `expired` says are over, stopping at the first that is
  // not: expiry in small steps, on the way of the calls that use the table.
  template <typename Expired>
  void expireOldest(std::size_t steps, Expired expired) {
    for (std::size_t n = 0; n < steps && oldest_ != kNone; ++n) {
      if (!expired(nodes_[oldest_].value)) return;
      remove(oldest_);
    }
  }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return nodes_.size(); }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  struct Node {
    ClientKey key;
    Value value{};
    std::uint32_t prev = kNone;   // toward the most recently used
    std::uint32_t next = kNone;   // toward the least recently used; the free list
    std::uint32_t chain = kNone;  // the next node of the same bucket
  };

  std::size_t bucketOf(const ClientKey& key) const {
    // splitmix64 over both halves with a seed of this table, so that no
    // client can choose addresses that fall into one bucket.
    std::uint64_t x = key.high ^ seed_;
    x = mix(x) ^ key.low;
    return static_cast<std::size_t>(mix(x) & (buckets_.size() - 1));
  }

  static std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
  }

  std::uint32_t indexOf(const ClientKey& key) const {
    for (std::uint32_t i = buckets_[bucketOf(key)]; i != kNone; i = nodes_[i].chain) {
      if (nodes_[i].key == key) return i;
    }
    return kNone;
  }

  void linkFront(std::uint32_t i) {
    nodes_[i].prev = kNone;
    nodes_[i].next = newest_;
    if (newest_ != kNone) nodes_[newest_].prev = i;
    newest_ = i;
    if (oldest_ == kNone) oldest_ = i;
  }

  void unlink(std::uint32_t i) {
    Node& node = nodes_[i];
    if (node.prev != kNone) nodes_[node.prev].next = node.next;
    if (node.next != kNone) nodes_[node.next].prev = node.prev;
    if (newest_ == i) newest_ = node.next;
    if (oldest_ == i) oldest_ = node.prev;
  }

  void moveToFront(std::uint32_t i) {
    if (newest_ == i) return;
    unlink(i);
    linkFront(i);
  }

  void remove(std::uint32_t i) {
    unlink(i);
    std::uint32_t* link = &buckets_[bucketOf(nodes_[i].key)];
    while (*link != i) link = &nodes_[*link].chain;
    *link = nodes_[i].chain;
    nodes_[i].chain = kNone;
    nodes_[i].next = free_;
    free_ = i;
    --size_;
  }

  std::vector<Node> nodes_;
  std::vector<std::uint32_t> buckets_;
  std::uint64_t seed_;
  std::uint32_t newest_ = kNone;
  std::uint32_t oldest_ = kNone;
  std::uint32_t free_ = kNone;
  std::size_t size_ = 0;
};

}  // namespace netcheck::server
