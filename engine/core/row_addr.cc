#include "engine/core/row_addr.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/core/error.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace row_addr_detail {

constexpr uint64_t kFragmentRows = uint64_t{1} << 32;

void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint32_t GetU32(std::string_view bytes, size_t pos) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + pos);
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool SelectionContains(const RowAddrSelection& sel, uint32_t offset) {
  if (std::holds_alternative<WholeFragment>(sel)) return true;
  return std::get<Bitmap>(sel).Contains(offset);
}

}  // namespace row_addr_detail

bool RowAddrTreeMap::Insert(uint64_t row_addr) {
  const uint32_t frag = RowAddrFragment(row_addr);
  auto it = fragments_.find(frag);
  if (it == fragments_.end()) {
    Bitmap b;
    b.Add(RowAddrOffset(row_addr));
    fragments_.emplace(frag, std::move(b));
    return true;
  }
  if (std::holds_alternative<WholeFragment>(it->second)) return false;
  return std::get<Bitmap>(it->second).Add(RowAddrOffset(row_addr));
}

void RowAddrTreeMap::InsertFragment(uint32_t fragment_id, RowAddrSelection selection) {
  fragments_.insert_or_assign(fragment_id, std::move(selection));
}

void RowAddrTreeMap::InsertFullFragment(uint32_t fragment_id) {
  fragments_.insert_or_assign(fragment_id, WholeFragment{});
}

RowAddrTreeMap RowAddrTreeMap::FromRange(uint64_t start, uint64_t end) {
  RowAddrTreeMap map;
  if (end <= start) return map;
  const uint64_t last = end - 1;
  const uint32_t first_frag = RowAddrFragment(start);
  const uint32_t last_frag = RowAddrFragment(last);
  for (uint64_t frag = first_frag; frag <= last_frag; ++frag) {
    const uint64_t lo = frag == first_frag ? RowAddrOffset(start) : 0;
    const uint64_t hi = frag == last_frag ? RowAddrOffset(last) : 0xFFFFFFFFULL;
    auto it = map.fragments_.find(static_cast<uint32_t>(frag));
    if (it == map.fragments_.end()) {
      map.fragments_.emplace(static_cast<uint32_t>(frag), Bitmap::FromRange(lo, hi + 1));
    } else if (auto* b = std::get_if<Bitmap>(&it->second)) {
      b->AddRange(lo, hi + 1);
    }
  }
  return map;
}

RowAddrTreeMap RowAddrTreeMap::FromFragmentBitmaps(const std::map<uint32_t, Bitmap>& bitmaps) {
  RowAddrTreeMap map;
  for (const auto& [frag, bitmap] : bitmaps) map.fragments_.emplace(frag, bitmap);
  return map;
}

Result<RowAddrTreeMap> RowAddrTreeMap::FromSortedIter(const std::vector<uint64_t>& addrs,
                                                      SourceLocation location) {
  RowAddrTreeMap map;
  size_t i = 0;
  std::vector<uint32_t> run;
  while (i < addrs.size()) {
    const uint32_t frag = RowAddrFragment(addrs[i]);
    run.clear();
    for (; i < addrs.size() && RowAddrFragment(addrs[i]) == frag; ++i) {
      const uint32_t off = RowAddrOffset(addrs[i]);
      if (!run.empty() && off <= run.back()) {
        return Error::Internal("RowAddrTreeMap::from_sorted_iter called with non-sorted input",
                               location);
      }
      run.push_back(off);
    }
    map.fragments_.insert_or_assign(frag, Bitmap::FromValues(run));
  }
  return map;
}

void RowAddrTreeMap::UnionWith(const RowAddrTreeMap& other) {
  for (const auto& [frag, sel] : other.fragments_) {
    auto it = fragments_.find(frag);
    if (it == fragments_.end()) {
      fragments_.emplace(frag, sel);
      continue;
    }
    if (std::holds_alternative<WholeFragment>(it->second)) continue;
    if (std::holds_alternative<WholeFragment>(sel)) {
      it->second = WholeFragment{};
      continue;
    }
    std::get<Bitmap>(it->second).UnionWith(std::get<Bitmap>(sel));
  }
}

void RowAddrTreeMap::IntersectWith(const RowAddrTreeMap& other) {
  for (auto it = fragments_.begin(); it != fragments_.end();) {
    auto o = other.fragments_.find(it->first);
    if (o == other.fragments_.end()) {
      it = fragments_.erase(it);
      continue;
    }
    if (const auto* ob = std::get_if<Bitmap>(&o->second)) {
      if (std::holds_alternative<WholeFragment>(it->second)) {
        it->second = *ob;
      } else {
        std::get<Bitmap>(it->second).IntersectWith(*ob);
      }
    }
    const auto* b = std::get_if<Bitmap>(&it->second);
    if (b != nullptr && b->IsEmpty()) {
      it = fragments_.erase(it);
    } else {
      ++it;
    }
  }
}

void RowAddrTreeMap::DifferenceWith(const RowAddrTreeMap& other) {
  for (const auto& [frag, sel] : other.fragments_) {
    auto it = fragments_.find(frag);
    if (it == fragments_.end()) continue;
    if (std::holds_alternative<WholeFragment>(sel)) {
      fragments_.erase(it);
      continue;
    }
    const Bitmap& ob = std::get<Bitmap>(sel);
    if (std::holds_alternative<WholeFragment>(it->second)) {
      Bitmap all = Bitmap::FromRange(0, row_addr_detail::kFragmentRows);
      all.DifferenceWith(ob);
      it->second = std::move(all);
      continue;
    }
    Bitmap& b = std::get<Bitmap>(it->second);
    b.DifferenceWith(ob);
    if (b.IsEmpty()) fragments_.erase(it);
  }
}

bool RowAddrTreeMap::Contains(uint64_t row_addr) const {
  auto it = fragments_.find(RowAddrFragment(row_addr));
  return it != fragments_.end() &&
         row_addr_detail::SelectionContains(it->second, RowAddrOffset(row_addr));
}

std::optional<uint64_t> RowAddrTreeMap::Len() const {
  uint64_t n = 0;
  for (const auto& [frag, sel] : fragments_) {
    const auto* b = std::get_if<Bitmap>(&sel);
    if (b == nullptr) return std::nullopt;
    n += b->Cardinality();
  }
  return n;
}

std::optional<RowAddrTreeMapIter> RowAddrTreeMap::RowAddrs() const {
  for (const auto& [frag, sel] : fragments_) {
    if (std::holds_alternative<WholeFragment>(sel)) return std::nullopt;
  }
  return RowAddrTreeMapIter(*this);
}

uint64_t RowAddrTreeMap::DeepSizeOfChildren(DeepSizeContext&) const {
  constexpr uint64_t kEntryBytes = 28;
  uint64_t size = 0;
  for (const auto& [frag, sel] : fragments_) {
    size += kEntryBytes;
    if (const auto* b = std::get_if<Bitmap>(&sel)) size += b->PortableSerializedSize();
  }
  return size;
}

size_t RowAddrTreeMap::SerializedSize() const {
  size_t size = 4;
  for (const auto& [frag, sel] : fragments_) {
    size += 8;
    if (const auto* b = std::get_if<Bitmap>(&sel)) size += b->PortableSerializedSize();
  }
  return size;
}

std::string RowAddrTreeMap::Serialize() const {
  using row_addr_detail::PutU32;
  std::string out;
  out.reserve(SerializedSize());
  PutU32(&out, static_cast<uint32_t>(fragments_.size()));
  std::string bitmap_bytes;
  for (const auto& [frag, sel] : fragments_) {
    PutU32(&out, frag);
    if (const auto* b = std::get_if<Bitmap>(&sel)) {
      bitmap_bytes.clear();
      b->SerializePortable(&bitmap_bytes);
      PutU32(&out, static_cast<uint32_t>(bitmap_bytes.size()));
      out.append(bitmap_bytes);
    } else {
      PutU32(&out, 0);
    }
  }
  return out;
}

Status RowAddrTreeMap::SerializeInto(uint8_t* buffer, size_t size) const {
  const std::string bytes = Serialize();
  const size_t n = std::min(size, bytes.size());
  if (n > 0) std::memcpy(buffer, bytes.data(), n);
  if (n < bytes.size()) return Error::IO(TextError::Box("failed to write whole buffer"));
  return Status::OK();
}

Result<RowAddrTreeMap> RowAddrTreeMap::Deserialize(std::string_view bytes) {
  using row_addr_detail::GetU32;
  auto short_read = [] { return Error::IO(TextError::Box("failed to fill whole buffer")); };
  if (bytes.size() < 4) return short_read();
  const uint32_t count = GetU32(bytes, 0);
  size_t pos = 4;
  RowAddrTreeMap map;
  for (uint32_t i = 0; i < count; ++i) {
    if (bytes.size() - pos < 8) return short_read();
    const uint32_t frag = GetU32(bytes, pos);
    const uint32_t size = GetU32(bytes, pos + 4);
    pos += 8;
    if (size == 0) {
      map.fragments_.insert_or_assign(frag, WholeFragment{});
      continue;
    }
    if (bytes.size() - pos < size) return short_read();
    size_t used = 0;
    Result<Bitmap> bitmap = Bitmap::DeserializePortable(bytes.substr(pos, size), &used);
    if (!bitmap.ok()) return Error::IO(std::move(bitmap).status());
    map.fragments_.insert_or_assign(frag, std::move(bitmap).value());
    pos += size;
  }
  return map;
}

Result<std::string> RowAddrTreeMap::SerializeTreemap() const {
  using row_addr_detail::PutU32;
  size_t size = 8;
  for (const auto& [frag, sel] : fragments_) {
    const auto* b = std::get_if<Bitmap>(&sel);
    if (b == nullptr) {
      return Error::InvalidInputMessage(
          StrFormat("fragment {} is selected whole and has no treemap form", frag));
    }
    size += 4 + b->PortableSerializedSize();
  }
  std::string out;
  out.reserve(size);
  const uint64_t count = fragments_.size();
  PutU32(&out, static_cast<uint32_t>(count));
  PutU32(&out, static_cast<uint32_t>(count >> 32));
  for (const auto& [frag, sel] : fragments_) {
    PutU32(&out, frag);
    std::get<Bitmap>(sel).SerializePortable(&out);
  }
  return out;
}

Result<RowAddrTreeMap> RowAddrTreeMap::DeserializeTreemap(std::string_view bytes) {
  using row_addr_detail::GetU32;
  auto broken = [](std::string_view what) { return Error::IO(TextError::Box(std::string(what))); };
  if (bytes.size() < 8) return broken("failed to fill whole buffer");
  const uint64_t count = uint64_t{GetU32(bytes, 0)} | (uint64_t{GetU32(bytes, 4)} << 32);
  size_t pos = 8;
  RowAddrTreeMap map;
  std::optional<uint32_t> previous;
  for (uint64_t i = 0; i < count; ++i) {
    if (bytes.size() - pos < 4) return broken("failed to fill whole buffer");
    const uint32_t frag = GetU32(bytes, pos);
    pos += 4;
    if (previous.has_value() && frag <= *previous) {
      return broken("treemap keys are not strictly ascending");
    }
    previous = frag;
    size_t used = 0;
    Result<Bitmap> bitmap = Bitmap::DeserializePortable(bytes.substr(pos), &used);
    if (!bitmap.ok()) return Error::IO(std::move(bitmap).status());
    map.fragments_.emplace_hint(map.fragments_.end(), frag, std::move(bitmap).value());
    pos += used;
  }
  if (pos != bytes.size()) return broken("bytes follow the last treemap entry");
  return map;
}

RowAddrTreeMapIter::RowAddrTreeMapIter(const RowAddrTreeMap& map)
    : map_(&map), next_fragment_(map.fragments().begin()) {}

bool RowAddrTreeMapIter::OpenNext() {
  while (next_fragment_ != map_->fragments().end()) {
    const auto& [frag, sel] = *next_fragment_;
    ++next_fragment_;
    const auto* b = std::get_if<Bitmap>(&sel);
    if (b == nullptr || b->IsEmpty()) continue;
    current_fragment_ = frag;
    current_.emplace(*b);
    return true;
  }
  current_.reset();
  return false;
}

std::optional<uint64_t> RowAddrTreeMapIter::Next() {
  uint32_t offset;
  while (true) {
    if (current_.has_value() && current_->Next(&offset)) {
      return RowAddress(current_fragment_, offset);
    }
    if (!OpenNext()) return std::nullopt;
  }
}

void RowAddrTreeMapIter::Skip(uint64_t n) {
  while (n > 0) {
    if (current_.has_value() && current_->Remaining() > 0) {
      const uint64_t step = std::min(n, current_->Remaining());
      current_->Skip(step);
      n -= step;
      continue;
    }
    if (!OpenNext()) return;
  }
}

std::pair<uint64_t, std::optional<uint64_t>> RowAddrTreeMapIter::SizeHint() const {
  const uint64_t opened = current_.has_value() ? current_->Remaining() : 0;
  if (next_fragment_ == map_->fragments().end()) return {opened, opened};
  return {opened, std::nullopt};
}

bool RowAddrMask::Selected(uint64_t row_addr) const {
  const bool contained = map_.Contains(row_addr);
  return kind_ == Kind::kAllowList ? contained : !contained;
}

RowAddrMask RowAddrMask::AlsoBlock(RowAddrTreeMap blocked) && {
  if (kind_ == Kind::kAllowList) {
    map_.DifferenceWith(blocked);
  } else {
    map_.UnionWith(blocked);
  }
  return std::move(*this);
}

RowAddrMask RowAddrMask::And(const RowAddrMask& other) const {
  if (kind_ == Kind::kAllowList && other.kind_ == Kind::kAllowList) {
    RowAddrTreeMap m = map_;
    m.IntersectWith(other.map_);
    return AllowList(std::move(m));
  }
  if (kind_ == Kind::kAllowList) {
    RowAddrTreeMap m = map_;
    m.DifferenceWith(other.map_);
    return AllowList(std::move(m));
  }
  if (other.kind_ == Kind::kAllowList) {
    RowAddrTreeMap m = other.map_;
    m.DifferenceWith(map_);
    return AllowList(std::move(m));
  }
  RowAddrTreeMap m = map_;
  m.UnionWith(other.map_);
  return BlockList(std::move(m));
}

std::pair<std::optional<std::string>, std::optional<std::string>> RowAddrMask::ToByteForms() const {
  if (kind_ == Kind::kBlockList) return {map_.Serialize(), std::nullopt};
  return {std::nullopt, map_.Serialize()};
}

Result<RowAddrMask> RowAddrMask::FromByteForms(const std::optional<std::string_view>& block,
                                               const std::optional<std::string_view>& allow) {
  std::optional<RowAddrTreeMap> block_map;
  std::optional<RowAddrTreeMap> allow_map;
  if (block.has_value()) {
    ASSIGN_OR_RETURN(block_map, RowAddrTreeMap::Deserialize(*block));
  }
  if (allow.has_value()) {
    ASSIGN_OR_RETURN(allow_map, RowAddrTreeMap::Deserialize(*allow));
  }
  if (allow_map.has_value()) {
    if (block_map.has_value()) allow_map->DifferenceWith(*block_map);
    return AllowList(std::move(*allow_map));
  }
  if (block_map.has_value()) return BlockList(std::move(*block_map));
  return AllRows();
}

}  // namespace vantri::quarn
