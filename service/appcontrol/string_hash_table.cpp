/*
 * Implements the bounded cache as a recency-ordered list of key/value nodes plus a hash index of
 * string views into those nodes. Every method takes the one mutex, so the list and the index
 * always change together.
 */
#include "service/appcontrol/string_hash_table.h"

namespace kestrum {

// A bound of zero is raised to 1, so Add always has room for the entry it inserts after evicting.
TStringHashTable::TStringHashTable(std::size_t AMaxSize) : _maxSize(AMaxSize == 0 ? 1 : AMaxSize) {}

void TStringHashTable::Add(const std::string& AKey, TFileVersionInfo AValue) {
  std::lock_guard lock(_cs);
  // A known key keeps its node: the value is replaced and the node is spliced to the front. Splice
  // moves no element, so the index's iterator and view stay valid.
  if (const auto found = _index.find(AKey); found != _index.end()) {
    found->second->second = std::move(AValue);
    _list.splice(_list.begin(), _list, found->second);
    return;
  }
  if (_list.size() >= _maxSize) {
    // The index entry goes first because its key view points into the back node's text, which
    // pop_back then destroys.
    _index.erase(_list.back().first);
    _list.pop_back();
  }
  _list.emplace_front(AKey, std::move(AValue));
  // The key text lives in the list node, which never moves: the view stays valid.
  _index.emplace(_list.front().first, _list.begin());
}

std::optional<TFileVersionInfo> TStringHashTable::GetData(const std::string& AKey) {
  std::lock_guard lock(_cs);
  const auto found = _index.find(AKey);
  if (found == _index.end()) return std::nullopt;
  // A lookup counts as use: the node moves to the front before the value is copied out.
  _list.splice(_list.begin(), _list, found->second);
  return found->second->second;
}

void TStringHashTable::Clear() {
  std::lock_guard lock(_cs);
  _index.clear();
  _list.clear();
}

std::size_t TStringHashTable::GetSize() const {
  std::lock_guard lock(_cs);
  return _list.size();
}

std::string TStringHashTable::ToString() const {
  std::lock_guard lock(_cs);
  std::string out;
  for (auto it = _list.rbegin(); it != _list.rend(); ++it) {
    out += it->first + " - " + it->second.ToString() + "\n\r";
  }
  return out;
}

}  // namespace kestrum
