#pragma once
// The version cache: version data by text key, bounded, the least recently used
// entry making room for a new one. Values are handed out as copies, so an entry
// evicted by another thread never leaves a caller holding a dangling object.
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "service/appcontrol/process_info.h"

namespace kestrum {

class TStringHashTable {
 public:
  explicit TStringHashTable(std::size_t AMaxSize);
  TStringHashTable(const TStringHashTable&) = delete;
  TStringHashTable& operator=(const TStringHashTable&) = delete;

  // Replaces the value of a known key, else adds it, evicting the least recently
  // used entry when the table is full.
  void Add(const std::string& AKey, TFileVersionInfo AValue);
  // A copy of the key's value (which becomes the most recently used); nullopt when absent.
  std::optional<TFileVersionInfo> GetData(const std::string& AKey);
  void Clear();
  std::size_t GetSize() const;
  std::size_t MaxSize() const { return _maxSize; }
  // Every entry, least recently used first, as "key - value\n\r".
  std::string ToString() const;

 private:
  using TEntry = std::pair<std::string, TFileVersionInfo>;

  const std::size_t _maxSize;
  mutable std::mutex _cs;
  // Most recently used at the front; the index points into it.
  std::list<TEntry> _list;
  std::unordered_map<std::string_view, std::list<TEntry>::iterator> _index;
};

}  // namespace kestrum
