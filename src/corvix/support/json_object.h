// The object type behind the project's JSON value (support/json.h).
//
// Members stay in insertion order, as every record's key order is part of its
// contract. Objects of up to kLinearLimit members are searched from the front
// (at that size no dearer than hashing the key, and an index would add about
// half again to the object: a job's 100,000 rows of 22 members would carry
// 50 MB of index); larger ones keep a hash index beside the members, so
// finding or adding a member costs the same at 160,000 members as at 40 and
// an object read from outside cannot make a reader quadratic. The hash is keyed with a secret drawn once per process, so keys
// cannot be chosen to collide.
//
// Members are `std::pair<std::string, Json>`, whose move never throws: when
// the member array grows, members move to the new array; they are never
// copied. Adding a key that is already there keeps the existing member and
// its place (as `std::map::emplace` does); `insert_or_assign` replaces the
// value in place, which is how a document with a repeated key keeps the
// first position and the last value.
//
// Iterators and references are invalidated by any insertion that grows the
// member array and by any erase, as those of `std::vector` are. A key must
// never be changed through an iterator: the index would no longer find it.
//
// Not thread-safe for writes; concurrent reads are fine.
#pragma once

#include <algorithm>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corvix::support {

namespace json_object_detail {

// What a member can be looked up by.
template <class K>
concept KeyLike = std::is_convertible_v<const K&, std::string_view>;

// SipHash-1-3 of `key` under the process's secret.
std::uint64_t hash_key(std::string_view key) noexcept;

}  // namespace json_object_detail

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class IgnoredAllocator = std::allocator<std::pair<const Key, T>>>
class OrderedObject {
 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<Key, T>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = value_type&;
  using const_reference = const value_type&;
  using pointer = value_type*;
  using const_pointer = const value_type*;
  using iterator = value_type*;
  using const_iterator = const value_type*;
  // Heterogeneous lookup: a member is found by anything that converts to
  // std::string_view (literals, views, strings) without building a key.
  using key_compare = std::equal_to<>;

  // Objects with more members than this keep a hash index.
  static constexpr size_type kLinearLimit = 32;

  OrderedObject() noexcept = default;
  explicit OrderedObject(const IgnoredAllocator&) noexcept {}

  template <class InputIt>
  OrderedObject(InputIt first, InputIt last, const IgnoredAllocator& = IgnoredAllocator()) {
    insert(first, last);
  }

  OrderedObject(std::initializer_list<value_type> init, const IgnoredAllocator& = IgnoredAllocator()) {
    insert(init.begin(), init.end());
  }

  OrderedObject(const OrderedObject& other) {
    if (other.size_ == 0) return;
    Storage copy(other.size_);
    for (size_type i = 0; i < other.size_; ++i) copy.push(other.data_[i]);
    adopt(copy);
    try {
      rebuild_index();
    } catch (...) {
      release();
      throw;
    }
  }

  OrderedObject(OrderedObject&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        index_(std::exchange(other.index_, nullptr)) {}

  OrderedObject& operator=(const OrderedObject& other) {
    if (this != &other) {
      OrderedObject copy(other);
      swap(copy);
    }
    return *this;
  }

  OrderedObject& operator=(OrderedObject&& other) noexcept {
    if (this != &other) {
      OrderedObject gone(std::move(*this));
      swap(other);
    }
    return *this;
  }

  ~OrderedObject() { release(); }

  void swap(OrderedObject& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(index_, other.index_);
  }
  friend void swap(OrderedObject& a, OrderedObject& b) noexcept { a.swap(b); }

  // --- Size.

  bool empty() const noexcept { return size_ == 0; }
  size_type size() const noexcept { return size_; }
  size_type max_size() const noexcept { return std::numeric_limits<std::uint32_t>::max() / 2; }
  size_type capacity() const noexcept { return capacity_; }

  // Makes room for `n` members in all; no member moves while the object
  // then grows up to that size.
  void reserve(size_type n) {
    if (n > capacity_) reallocate(n);
  }

  void clear() noexcept {
    destroy_members(0);
    drop_index();
  }

  // --- Iteration, in insertion order.

  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + size_; }

  // --- Lookup.

  template <json_object_detail::KeyLike K>
  iterator find(const K& key) noexcept {
    return data_ + position_of(std::string_view(key));
  }
  template <json_object_detail::KeyLike K>
  const_iterator find(const K& key) const noexcept {
    return data_ + position_of(std::string_view(key));
  }
  template <json_object_detail::KeyLike K>
  size_type count(const K& key) const noexcept {
    return position_of(std::string_view(key)) == size_ ? 0 : 1;
  }
  template <json_object_detail::KeyLike K>
  bool contains(const K& key) const noexcept {
    return count(key) != 0;
  }

  template <json_object_detail::KeyLike K>
  T& at(const K& key) {
    const size_type pos = position_of(std::string_view(key));
    if (pos == size_) throw std::out_of_range("key not found");
    return data_[pos].second;
  }
  template <json_object_detail::KeyLike K>
  const T& at(const K& key) const {
    const size_type pos = position_of(std::string_view(key));
    if (pos == size_) throw std::out_of_range("key not found");
    return data_[pos].second;
  }

  // The member's value, added as T() at the end when missing.
  template <json_object_detail::KeyLike K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key)).first->second;
  }
  template <json_object_detail::KeyLike K>
  const T& operator[](const K& key) const {
    return at(key);
  }

  // --- Insertion.

  // Adds key -> T(args...) at the end unless the key is there; returns the
  // member with the key and whether it was added.
  template <json_object_detail::KeyLike K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    const std::string_view view(key);
    const std::uint64_t hash = index_ ? json_object_detail::hash_key(view) : 0;
    const size_type pos = index_ ? indexed_position(view, hash) : linear_position(view);
    if (pos != size_) return {data_ + pos, false};
    append(hash, std::forward<K>(key), std::forward<Args>(args)...);
    return {data_ + size_ - 1, true};
  }

  std::pair<iterator, bool> insert(const value_type& member) { return emplace(member.first, member.second); }
  std::pair<iterator, bool> insert(value_type&& member) {
    return emplace(std::move(member.first), std::move(member.second));
  }
  template <class InputIt>
  void insert(InputIt first, InputIt last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }

  // Adds the member at the end, or gives an existing one the new value in
  // its place.
  template <json_object_detail::KeyLike K, class V>
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
    auto [it, added] = emplace(std::forward<K>(key), std::forward<V>(value));
    if (!added) it->second = std::forward<V>(value);
    return {it, added};
  }

  // --- Removal; the members after the removed ones move up.

  template <json_object_detail::KeyLike K>
  size_type erase(const K& key) {
    const size_type pos = position_of(std::string_view(key));
    if (pos == size_) return 0;
    erase(data_ + pos, data_ + pos + 1);
    return 1;
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const auto from = static_cast<size_type>(first - data_);
    const auto to = static_cast<size_type>(last - data_);
    if (from == to) return data_ + from;
    std::move(data_ + to, data_ + size_, data_ + from);
    destroy_members(size_ - (to - from));
    rebuild_index();
    return data_ + from;
  }

  // In member order: the same keys with equal values in the same order.
  friend bool operator==(const OrderedObject& a, const OrderedObject& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend auto operator<=>(const OrderedObject& a, const OrderedObject& b) noexcept {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  static_assert(std::is_nothrow_move_constructible_v<Key> && std::is_nothrow_move_assignable_v<Key>);

  // One slot of the open-addressing index: the member's position + 1 (0:
  // free) and the low bits of its key's hash, which settle most probes
  // without reading the key.
  struct Slot {
    std::uint32_t position;
    std::uint32_t hash;
  };

  // Members being built in a new array; frees what it holds unless adopted.
  struct Storage {
    explicit Storage(size_type n)
        : data(static_cast<value_type*>(::operator new(n * sizeof(value_type)))), capacity(n) {}
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage() {
      if (!data) return;
      std::destroy_n(data, size);
      ::operator delete(data);
    }
    template <class... Args>
    void push(Args&&... args) {
      ::new (static_cast<void*>(data + size)) value_type(std::forward<Args>(args)...);
      ++size;
    }
    value_type* data;
    size_type size = 0;
    size_type capacity;
  };

  static std::size_t slot_count(size_type capacity) { return std::bit_ceil(2 * capacity); }

  size_type linear_position(std::string_view key) const noexcept {
    for (size_type i = 0; i < size_; ++i) {
      if (std::string_view(data_[i].first) == key) return i;
    }
    return size_;
  }

  size_type indexed_position(std::string_view key, std::uint64_t hash) const noexcept {
    const std::size_t mask = slot_count(capacity_) - 1;
    const auto tag = static_cast<std::uint32_t>(hash);
    for (std::size_t i = static_cast<std::size_t>(hash >> 32) & mask;; i = (i + 1) & mask) {
      const Slot& slot = index_[i];
      if (slot.position == 0) return size_;
      if (slot.hash == tag && std::string_view(data_[slot.position - 1].first) == key) return slot.position - 1;
    }
  }

  size_type position_of(std::string_view key) const noexcept {
    return index_ ? indexed_position(key, json_object_detail::hash_key(key)) : linear_position(key);
  }

  void index_member(size_type pos, std::uint64_t hash) noexcept {
    const std::size_t mask = slot_count(capacity_) - 1;
    std::size_t i = static_cast<std::size_t>(hash >> 32) & mask;
    while (index_[i].position != 0) i = (i + 1) & mask;
    index_[i] = {static_cast<std::uint32_t>(pos + 1), static_cast<std::uint32_t>(hash)};
  }

  // A fresh index of every member, sized for the capacity; none while the
  // object is small (the index exists exactly when size_ > kLinearLimit).
  void rebuild_index() {
    drop_index();
    if (size_ <= kLinearLimit) return;
    index_ = new Slot[slot_count(capacity_)]();
    for (size_type i = 0; i < size_; ++i) index_member(i, json_object_detail::hash_key(data_[i].first));
  }

  void drop_index() noexcept {
    delete[] index_;
    index_ = nullptr;
  }

  template <class K, class... Args>
  void append(std::uint64_t hash, K&& key, Args&&... args) {
    if (size_ == capacity_) {
      if (size_ >= max_size()) throw std::length_error("JSON object too large");
      reallocate(std::max<size_type>(4, 2 * capacity_));
    }
    ::new (static_cast<void*>(data_ + size_))
        value_type(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                   std::forward_as_tuple(std::forward<Args>(args)...));
    ++size_;
    if (index_) {
      index_member(size_ - 1, hash);
    } else if (size_ > kLinearLimit) {
      try {
        rebuild_index();
      } catch (...) {
        destroy_members(size_ - 1);
        throw;
      }
    }
  }

  // Moves every member to a new array of `n` places.
  void reallocate(size_type n) {
    std::unique_ptr<Slot[]> index;
    if (index_) index.reset(new Slot[slot_count(n)]());
    Storage moved(n);
    for (size_type i = 0; i < size_; ++i) moved.push(std::move(data_[i]));
    release();
    adopt(moved);
    if (index) {
      index_ = index.release();
      for (size_type i = 0; i < size_; ++i) index_member(i, json_object_detail::hash_key(data_[i].first));
    }
  }

  // Takes the members of `storage`; this object must hold none.
  void adopt(Storage& storage) noexcept {
    data_ = std::exchange(storage.data, nullptr);
    size_ = static_cast<std::uint32_t>(storage.size);
    capacity_ = static_cast<std::uint32_t>(storage.capacity);
  }

  void destroy_members(size_type from) noexcept {
    std::destroy(data_ + from, data_ + size_);
    size_ = static_cast<std::uint32_t>(from);
  }

  void release() noexcept {
    destroy_members(0);
    drop_index();
    ::operator delete(data_);
    data_ = nullptr;
    capacity_ = 0;
  }

  value_type* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  Slot* index_ = nullptr;
};

}  // namespace corvix::support
