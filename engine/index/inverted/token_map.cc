#include "engine/index/inverted/token_map.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/core/error.h"
#include "lib/base/hash.h"
#include "lib/base/strings.h"

namespace vantri::quarn {

namespace token_map_internal {

namespace {
constexpr std::array<uint8_t, 63> kCommonInputs = {
    't', 'e', '/', 'o', 'a', 's', 'r', 'i', 'p', 'c', 'n', 'w', '.', 'h', 'l', 'm',
    '-', 'd', 'u', '0', '1', '2', 'g', '=', ':', 'b', 'f', '3', 'y', '5', '&', '_',
    '4', 'v', '9', '6', '7', '8', 'k', '%', '?', 'x', 'C', 'D', 'A', 'S', 'F', 'I',
    'B', 'E', 'j', 'P', 'T', 'z', 'R', 'N', 'M', '+', 'L', 'O', 'q', 'H', 'G'};

constexpr std::array<uint8_t, 256> MakeCommonIndexTable() {
  std::array<uint8_t, 256> table{};
  for (size_t i = 0; i < kCommonInputs.size(); ++i) {
    table[kCommonInputs[i]] = static_cast<uint8_t>(i + 1);
  }
  return table;
}
constexpr std::array<uint8_t, 256> kCommonIndex = MakeCommonIndexTable();
}  // namespace

uint8_t CommonIndex(uint8_t byte) { return kCommonIndex[byte]; }

uint32_t MaskedCrc32c(std::string_view bytes) {
  uint32_t crc = Crc32c(bytes);
  return ((crc >> 15) | (crc << 17)) + 0xA282EAD8u;
}

}  // namespace token_map_internal

namespace token_map_detail {

using token_map_internal::CommonIndex;

constexpr uint64_t kHeaderSize = 16;
constexpr uint64_t kFormatVersion = 3;
constexpr uint64_t kEmptyAddress = 0;
constexpr uint32_t kIndexThreshold = 32;  // more transitions than this get an index
constexpr uint8_t kStateNext = 0xC0;
constexpr uint8_t kStateOne = 0x80;
constexpr uint8_t kFinalBit = 0x40;
constexpr uint8_t kLowSix = 0x3F;
constexpr size_t kRegistrySlots = 10000;
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// Bytes needed to write `v`: the smallest n with v < 2^(8n), at least 1.
uint8_t PackSize(uint64_t v) {
  uint8_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

void PackUInt(std::string* out, uint64_t v, uint8_t size) {
  for (uint8_t i = 0; i < size; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void AppendU64(std::string* out, uint64_t v) { PackUInt(out, v, 8); }

struct Transition {
  uint8_t input = 0;
  uint64_t output = 0;
  uint64_t target = 0;
  bool operator==(const Transition&) const = default;
};

struct BuilderNode {
  bool is_final = false;
  uint64_t final_output = 0;
  std::vector<Transition> trans;
  bool operator==(const BuilderNode&) const = default;
};

struct LastTransition {
  uint8_t input = 0;
  uint64_t output = 0;
};

struct Unfinished {
  BuilderNode node;
  std::optional<LastTransition> last;
};

uint64_t HashNode(const BuilderNode& node) {
  uint64_t h = kFnvOffset;
  auto mix = [&h](uint64_t v) { h = (h ^ v) * kFnvPrime; };
  mix(node.is_final ? 1 : 0);
  mix(node.final_output);
  for (const Transition& t : node.trans) {
    mix(t.input);
    mix(t.output);
    mix(t.target);
  }
  return h;
}

// Remembers recently written nodes so equal nodes are written once. Each slot
// keeps its two most recently used nodes.
class NodeRegistry {
 public:
  NodeRegistry() : slots_(kRegistrySlots) {}

  std::optional<uint64_t> Find(const BuilderNode& node, size_t slot_index) {
    Slot& slot = slots_[slot_index];
    for (size_t i = 0; i < slot.entries.size(); ++i) {
      if (slot.entries[i].first == node) {
        uint64_t addr = slot.entries[i].second;
        if (i != 0) std::swap(slot.entries[0], slot.entries[i]);
        return addr;
      }
    }
    return std::nullopt;
  }

  void Insert(const BuilderNode& node, size_t slot_index, uint64_t addr) {
    Slot& slot = slots_[slot_index];
    if (slot.entries.size() < 2) {
      slot.entries.emplace(slot.entries.begin(), node, addr);
      return;
    }
    slot.entries[1] = std::move(slot.entries[0]);
    slot.entries[0] = {node, addr};
  }

 private:
  struct Slot {
    std::vector<std::pair<BuilderNode, uint64_t>> entries;  // most recent first
  };
  std::vector<Slot> slots_;
};

struct BuilderState {
  std::string out;
  std::vector<Unfinished> stack;
  NodeRegistry registry;
  std::string last_key;
  bool has_last = false;
  uint64_t num_keys = 0;

  BuilderState() { Reset(); }

  void Reset() {
    out.clear();
    AppendU64(&out, kFormatVersion);
    AppendU64(&out, 0);  // map type
    stack.clear();
    stack.push_back(Unfinished{});
    last_key.clear();
    has_last = false;
    num_keys = 0;
  }

  // Adds `prefix` to every output leaving the node at depth `i`.
  void AddOutputPrefix(size_t i, uint64_t prefix) {
    Unfinished& u = stack[i];
    if (u.node.is_final) u.node.final_output += prefix;
    for (Transition& t : u.node.trans) t.output += prefix;
    if (u.last) u.last->output += prefix;
  }

  // Walks the pending transitions along `key`, keeping on each the part of the
  // value it shares; returns the prefix length and leaves the rest in *value.
  size_t CommonPrefix(std::string_view key, uint64_t* value) {
    size_t i = 0;
    while (i < key.size() && i < stack.size()) {
      std::optional<LastTransition>& last = stack[i].last;
      if (!last || last->input != static_cast<uint8_t>(key[i])) break;
      uint64_t common = std::min(last->output, *value);
      uint64_t excess = last->output - common;
      last->output = common;
      *value -= common;
      if (excess != 0 && i + 1 < stack.size()) AddOutputPrefix(i + 1, excess);
      ++i;
    }
    return i;
  }

  void FreezeLast(Unfinished* u, uint64_t addr) {
    if (!u->last) return;
    u->node.trans.push_back(Transition{u->last->input, u->last->output, addr});
    u->last.reset();
  }

  // Writes every node deeper than `depth`, deepest first.
  void CompileFrom(size_t depth) {
    std::optional<uint64_t> addr;
    while (depth + 1 < stack.size()) {
      Unfinished u = std::move(stack.back());
      stack.pop_back();
      if (addr) FreezeLast(&u, *addr);
      addr = Compile(u.node);
    }
    if (addr) FreezeLast(&stack.back(), *addr);
  }

  uint64_t Compile(const BuilderNode& node) {
    if (node.is_final && node.trans.empty() && node.final_output == 0) return kEmptyAddress;
    size_t slot = HashNode(node) % kRegistrySlots;
    if (std::optional<uint64_t> found = registry.Find(node, slot)) return *found;
    uint64_t addr = Write(node);
    registry.Insert(node, slot, addr);
    return addr;
  }

  void PutInput(uint8_t input) {
    if (CommonIndex(input) == 0) out.push_back(static_cast<char>(input));
  }

  uint64_t Write(const BuilderNode& node) {
    const uint64_t start = out.size();
    const size_t n = node.trans.size();
    if (!node.is_final && n == 1) {
      const Transition& t = node.trans[0];
      const uint8_t common = CommonIndex(t.input);
      if (t.output == 0 && t.target != kEmptyAddress && t.target + 1 == start) {
        PutInput(t.input);
        out.push_back(static_cast<char>(kStateNext | common));
        return out.size() - 1;
      }
      const uint8_t osize = t.output == 0 ? 0 : PackSize(t.output);
      const uint64_t delta = t.target == kEmptyAddress ? 0 : start - t.target;
      const uint8_t tsize = PackSize(delta);
      if (osize != 0) PackUInt(&out, t.output, osize);
      PackUInt(&out, delta, tsize);
      out.push_back(static_cast<char>((tsize << 4) | osize));
      PutInput(t.input);
      out.push_back(static_cast<char>(kStateOne | common));
      return out.size() - 1;
    }
    uint8_t osize = 0;
    bool any_output = node.is_final && node.final_output != 0;
    for (const Transition& t : node.trans) any_output = any_output || t.output != 0;
    if (any_output) {
      if (node.is_final) osize = std::max(osize, PackSize(node.final_output));
      for (const Transition& t : node.trans) osize = std::max(osize, PackSize(t.output));
    }
    uint8_t tsize = 0;
    std::vector<uint64_t> deltas(n);
    for (size_t i = 0; i < n; ++i) {
      const Transition& t = node.trans[i];
      deltas[i] = t.target == kEmptyAddress ? 0 : start - t.target;
      tsize = std::max(tsize, PackSize(deltas[i]));
    }
    if (node.is_final && osize != 0) PackUInt(&out, node.final_output, osize);
    if (osize != 0) {
      for (size_t i = n; i-- > 0;) PackUInt(&out, node.trans[i].output, osize);
    }
    for (size_t i = n; i-- > 0;) PackUInt(&out, deltas[i], tsize);
    for (size_t i = n; i-- > 0;) out.push_back(static_cast<char>(node.trans[i].input));
    if (n > kIndexThreshold) {
      std::array<uint8_t, 256> index;
      index.fill(255);
      for (size_t i = 0; i < n; ++i) index[node.trans[i].input] = static_cast<uint8_t>(i);
      out.append(reinterpret_cast<const char*>(index.data()), index.size());
    }
    out.push_back(static_cast<char>((tsize << 4) | osize));
    const bool fits = n >= 1 && n <= kLowSix;
    if (!fits) out.push_back(static_cast<char>(n == 256 ? 1 : n));
    uint8_t state = (node.is_final ? kFinalBit : 0) | (fits ? static_cast<uint8_t>(n) : 0);
    out.push_back(static_cast<char>(state));
    return out.size() - 1;
  }

  Status Insert(std::string_view key, uint64_t value);
  std::string Finish();
};

Status BuilderState::Insert(std::string_view key, uint64_t value) {
  BuilderState& s = *this;
  if (s.has_last) {
    int cmp = std::string_view(s.last_key).compare(key);
    if (cmp == 0) return Error::Index(StrCat("duplicate key ", QuoteString(key)));
    if (cmp > 0) {
      return Error::Index(StrFormat("out of order key: previous key {} is not below {}",
                                    QuoteString(s.last_key), QuoteString(key)));
    }
  }
  s.last_key.assign(key);
  s.has_last = true;
  ++s.num_keys;
  if (key.empty()) {
    // Only possible as the first key: the root itself is final.
    s.stack[0].node.is_final = true;
    s.stack[0].node.final_output = value;
    return Status::OK();
  }
  size_t prefix = s.CommonPrefix(key, &value);
  s.CompileFrom(prefix);
  std::string_view rest = key.substr(prefix);
  s.stack.back().last = LastTransition{static_cast<uint8_t>(rest[0]), value};
  for (size_t i = 1; i < rest.size(); ++i) {
    Unfinished u;
    u.last = LastTransition{static_cast<uint8_t>(rest[i]), 0};
    s.stack.push_back(std::move(u));
  }
  Unfinished tail;
  tail.node.is_final = true;
  s.stack.push_back(std::move(tail));
  return Status::OK();
}

std::string BuilderState::Finish() {
  BuilderState& s = *this;
  s.CompileFrom(0);
  uint64_t root = s.Compile(s.stack[0].node);
  AppendU64(&s.out, s.num_keys);
  AppendU64(&s.out, root);
  uint32_t sum = token_map_internal::MaskedCrc32c(s.out);
  PackUInt(&s.out, sum, 4);
  std::string bytes = std::move(s.out);
  s.registry = NodeRegistry();
  s.Reset();
  return bytes;
}

}  // namespace token_map_detail

struct TokenMapBuilder::Impl : token_map_detail::BuilderState {};

TokenMapBuilder::TokenMapBuilder() : impl_(std::make_unique<Impl>()) {}
TokenMapBuilder::~TokenMapBuilder() = default;
TokenMapBuilder::TokenMapBuilder(TokenMapBuilder&&) noexcept = default;
TokenMapBuilder& TokenMapBuilder::operator=(TokenMapBuilder&&) noexcept = default;

uint64_t TokenMapBuilder::len() const { return impl_->num_keys; }

Status TokenMapBuilder::Insert(std::string_view key, uint64_t value) {
  return impl_->Insert(key, value);
}

std::string TokenMapBuilder::Finish() { return impl_->Finish(); }

// ---------------------------------------------------------------------------
// Reading

namespace token_map_detail {

uint64_t ReadLe(const std::string& bytes, uint64_t at, uint8_t size) {
  uint64_t v = 0;
  for (uint8_t i = 0; i < size; ++i) {
    v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  }
  return v;
}

enum class Form : uint8_t { kNext, kOne, kAny };

struct NodeView {
  uint64_t addr = 0;
  uint64_t start = 0;  // address of the node's lowest byte
  Form form = Form::kAny;
  bool is_final = false;
  uint64_t final_output = 0;
  uint32_t count = 0;  // transitions
  uint8_t osize = 0;
  uint8_t tsize = 0;
  // Next and one-transition forms: the transition's fields.
  Transition single;
  // Any form: lowest addresses of the blocks.
  uint64_t outputs_lo = 0;
  uint64_t deltas_lo = 0;
  uint64_t inputs_lo = 0;
  uint64_t index_lo = 0;
  bool has_index = false;
};

Status Corrupt(std::string_view what, uint64_t addr,
               SourceLocation location = SourceLocation::Current()) {
  return Error::Index(StrFormat("corrupt token map: {} at address {}", what, addr), location);
}

// Node decoding with every byte position checked against the node region.
class Reader {
 public:
  explicit Reader(const TokenMap& map) : map_(map), bytes_(map.bytes_) {}

  static Result<TokenMap> Open(std::string bytes);
  static Result<std::optional<uint64_t>> Get(const TokenMap& map, std::string_view key);
  static TokenMap::Iterator Range(const TokenMap& map, std::optional<std::string_view> lower,
                                  std::optional<std::string_view> upper);

  Result<NodeView> Node(uint64_t addr) const {
    NodeView v;
    v.addr = addr;
    if (addr == kEmptyAddress) {
      v.is_final = true;
      return v;
    }
    if (addr < kHeaderSize || addr >= map_.nodes_end_) return Corrupt("node out of range", addr);
    const uint8_t state = Byte(addr);
    const uint8_t top = state & 0xC0;
    if (top == kStateNext) {
      v.form = Form::kNext;
      v.count = 1;
      uint8_t common = state & kLowSix;
      uint64_t lo = addr;
      if (common == 0) {
        TRY(Check(addr, 1, addr));
        lo = addr - 1;
        v.single.input = Byte(lo);
      } else {
        v.single.input = token_map_internal::kCommonInputs[common - 1];
      }
      v.start = lo;
      TRY(Check(lo, 1, addr));
      v.single.target = lo - 1;
      return v;
    }
    if (top == kStateOne) {
      v.form = Form::kOne;
      v.count = 1;
      uint8_t common = state & kLowSix;
      uint64_t at = addr;
      if (common == 0) {
        TRY(Check(at, 1, addr));
        at -= 1;
        v.single.input = Byte(at);
      } else {
        v.single.input = token_map_internal::kCommonInputs[common - 1];
      }
      TRY(Check(at, 1, addr));
      at -= 1;
      const uint8_t sizes = Byte(at);
      v.tsize = sizes >> 4;
      v.osize = sizes & 0x0F;
      if (v.tsize > 8 || v.osize > 8) return Corrupt("bad pack sizes", addr);
      TRY(Check(at, v.tsize, addr));
      at -= v.tsize;
      uint64_t delta = ReadLe(bytes_, at, v.tsize);
      if (v.osize != 0) {
        TRY(Check(at, v.osize, addr));
        at -= v.osize;
        v.single.output = ReadLe(bytes_, at, v.osize);
      }
      v.start = at;
      ASSIGN_OR_RETURN(v.single.target, Target(v.start, delta, addr));
      return v;
    }
    v.form = Form::kAny;
    v.is_final = (state & kFinalBit) != 0;
    uint64_t at = addr;
    uint32_t n = state & kLowSix;
    if (n == 0) {
      TRY(Check(at, 1, addr));
      at -= 1;
      n = Byte(at);
      if (n == 1) n = 256;
    }
    v.count = n;
    TRY(Check(at, 1, addr));
    at -= 1;
    const uint8_t sizes = Byte(at);
    v.tsize = sizes >> 4;
    v.osize = sizes & 0x0F;
    if (v.tsize > 8 || v.osize > 8) return Corrupt("bad pack sizes", addr);
    if (n > kIndexThreshold && map_.version_ >= 2) {
      TRY(Check(at, 256, addr));
      at -= 256;
      v.index_lo = at;
      v.has_index = true;
    }
    TRY(Check(at, n, addr));
    at -= n;
    v.inputs_lo = at;
    TRY(Check(at, static_cast<uint64_t>(n) * v.tsize, addr));
    at -= static_cast<uint64_t>(n) * v.tsize;
    v.deltas_lo = at;
    if (v.osize != 0) {
      TRY(Check(at, static_cast<uint64_t>(n) * v.osize, addr));
      at -= static_cast<uint64_t>(n) * v.osize;
      v.outputs_lo = at;
      if (v.is_final) {
        TRY(Check(at, v.osize, addr));
        at -= v.osize;
        v.final_output = ReadLe(bytes_, at, v.osize);
      }
    }
    v.start = at;
    return v;
  }

  // Transition `i` (in ascending input order) of `v`. REQUIRES: i < v.count.
  Result<Transition> TransitionAt(const NodeView& v, uint32_t i) const {
    if (v.form != Form::kAny) return v.single;
    Transition t;
    const uint64_t back = v.count - 1 - i;
    t.input = Byte(v.inputs_lo + back);
    const uint64_t delta = ReadLe(bytes_, v.deltas_lo + back * v.tsize, v.tsize);
    if (v.osize != 0) t.output = ReadLe(bytes_, v.outputs_lo + back * v.osize, v.osize);
    ASSIGN_OR_RETURN(t.target, Target(v.start, delta, v.addr));
    return t;
  }

  // Position of the transition on `input`, or nothing.
  std::optional<uint32_t> Find(const NodeView& v, uint8_t input) const {
    if (v.form != Form::kAny) {
      if (v.count == 1 && v.single.input == input) return 0;
      return std::nullopt;
    }
    if (v.has_index) {
      uint32_t pos = Byte(v.index_lo + input);
      if (pos >= v.count) return std::nullopt;
      // A damaged index may point at another input; the inputs decide.
      if (Byte(v.inputs_lo + (v.count - 1 - pos)) != input) return std::nullopt;
      return pos;
    }
    for (uint32_t i = 0; i < v.count; ++i) {
      if (Byte(v.inputs_lo + (v.count - 1 - i)) == input) return i;
    }
    return std::nullopt;
  }

 private:
  uint8_t Byte(uint64_t at) const { return static_cast<uint8_t>(bytes_[at]); }

  // Whether `size` bytes directly below `at` lie inside the node region.
  Status Check(uint64_t at, uint64_t size, uint64_t addr) const {
    if (at < kHeaderSize || at - kHeaderSize < size) return Corrupt("node runs below nodes", addr);
    return Status::OK();
  }

  // Targets lie strictly below their node, so every walk ends.
  Result<uint64_t> Target(uint64_t start, uint64_t delta, uint64_t addr) const {
    if (delta == 0) return kEmptyAddress;
    if (delta > start - kHeaderSize) return Corrupt("transition target out of range", addr);
    return start - delta;
  }

  const TokenMap& map_;
  const std::string& bytes_;
};

Result<TokenMap> Reader::Open(std::string bytes) {
  constexpr uint64_t kMinSize = 36;
  if (bytes.size() < kMinSize) {
    return Error::Index(StrFormat("token map too short: {} bytes", bytes.size()));
  }
  TokenMap map;
  map.version_ = ReadLe(bytes, 0, 8);
  if (map.version_ < 1 || map.version_ > 3) {
    return Error::Index(StrFormat("unsupported token map version {}", map.version_));
  }
  uint64_t footer_end = bytes.size();
  if (map.version_ >= 3) {
    footer_end -= 4;
    uint32_t stored = static_cast<uint32_t>(ReadLe(bytes, footer_end, 4));
    uint32_t actual =
        token_map_internal::MaskedCrc32c(std::string_view(bytes).substr(0, footer_end));
    if (stored != actual) {
      return Error::Index(
          StrFormat("token map checksum mismatch: stored {} computed {}", stored, actual));
    }
  }
  map.root_ = ReadLe(bytes, footer_end - 8, 8);
  map.num_keys_ = ReadLe(bytes, footer_end - 16, 8);
  map.nodes_end_ = footer_end - 16;
  const uint64_t empty_size = map.version_ >= 3 ? 36 : 32;
  if (map.root_ == kEmptyAddress && bytes.size() != empty_size) {
    return Error::Index("token map has no root node");
  }
  if (map.root_ != kEmptyAddress && (map.root_ < kHeaderSize || map.root_ >= map.nodes_end_)) {
    return Error::Index(StrFormat("token map root address {} out of range", map.root_));
  }
  map.bytes_ = std::move(bytes);
  return map;
}

Result<std::optional<uint64_t>> Reader::Get(const TokenMap& map, std::string_view key) {
  Reader reader(map);
  uint64_t addr = map.root_;
  uint64_t sum = 0;
  for (char c : key) {
    ASSIGN_OR_RETURN(NodeView node, reader.Node(addr));
    std::optional<uint32_t> pos = reader.Find(node, static_cast<uint8_t>(c));
    if (!pos) return std::optional<uint64_t>();
    ASSIGN_OR_RETURN(Transition t, reader.TransitionAt(node, *pos));
    sum += t.output;
    addr = t.target;
  }
  ASSIGN_OR_RETURN(NodeView node, reader.Node(addr));
  if (!node.is_final) return std::optional<uint64_t>();
  return std::optional<uint64_t>(sum + node.final_output);
}

TokenMap::Iterator Reader::Range(const TokenMap& map, std::optional<std::string_view> lower,
                                 std::optional<std::string_view> upper) {
  TokenMap::Iterator it;
  it.map_ = &map;
  if (upper) it.upper_ = std::string(*upper);
  Reader reader(map);
  // Descend along the lower bound; every frame resumes at the first transition
  // whose input is above the bound's byte at that depth.
  uint64_t addr = map.root_;
  uint64_t output = 0;
  std::string_view bound = lower.value_or(std::string_view());
  for (size_t depth = 0;; ++depth) {
    Result<NodeView> node = reader.Node(addr);
    if (!node.ok()) {
      it.deferred_ = node.status();
      return it;
    }
    if (depth == bound.size()) {
      // The bound itself is a key when this node is final.
      if (node->is_final)
        it.pending_ = TokenMapEntry{std::string(bound), output + node->final_output};
      it.stack_.push_back({addr, 0, output, depth});
      break;
    }
    const uint8_t b = static_cast<uint8_t>(bound[depth]);
    uint32_t next = 0;
    while (next < node->count) {
      Result<Transition> t = reader.TransitionAt(*node, next);
      if (!t.ok()) {
        it.deferred_ = t.status();
        return it;
      }
      if (t->input >= b) break;
      ++next;
    }
    std::optional<uint32_t> exact = reader.Find(*node, b);
    if (!exact) {
      it.stack_.push_back({addr, next, output, depth});
      break;
    }
    Result<Transition> t = reader.TransitionAt(*node, *exact);
    if (!t.ok()) {
      it.deferred_ = t.status();
      return it;
    }
    it.stack_.push_back({addr, *exact + 1, output, depth});
    output += t->output;
    addr = t->target;
  }
  it.key_.assign(bound.substr(0, it.stack_.back().key_len));
  return it;
}

}  // namespace token_map_detail

Result<TokenMap> TokenMap::Open(std::string bytes) {
  return token_map_detail::Reader::Open(std::move(bytes));
}

TokenMap TokenMap::Empty() {
  TokenMapBuilder builder;
  Result<TokenMap> map = Open(builder.Finish());
  return std::move(map).value();
}

Result<std::optional<uint64_t>> TokenMap::Get(std::string_view key) const {
  return token_map_detail::Reader::Get(*this, key);
}

TokenMap::Iterator TokenMap::Range(std::optional<std::string_view> lower,
                                   std::optional<std::string_view> upper) const {
  return token_map_detail::Reader::Range(*this, lower, upper);
}

TokenMap::Iterator TokenMap::Prefix(std::string_view prefix) const {
  // The first text above every key that starts with the prefix: drop trailing
  // 0xFF bytes and raise the last remaining byte; none means no upper bound.
  std::string upper(prefix);
  while (!upper.empty() && static_cast<uint8_t>(upper.back()) == 0xFF) upper.pop_back();
  if (upper.empty()) return Range(prefix, std::nullopt);
  upper.back() = static_cast<char>(static_cast<uint8_t>(upper.back()) + 1);
  return Range(prefix, std::string_view(upper));
}

Result<std::optional<TokenMapEntry>> TokenMap::Iterator::Next() {
  if (!deferred_.ok()) {
    Status st = deferred_;
    deferred_ = Status::OK();
    done_ = true;
    return st;
  }
  if (done_) return std::optional<TokenMapEntry>();
  auto emit = [this](TokenMapEntry e) -> Result<std::optional<TokenMapEntry>> {
    if (upper_ && std::string_view(e.key) >= *upper_) {
      done_ = true;
      return std::optional<TokenMapEntry>();
    }
    return std::optional<TokenMapEntry>(std::move(e));
  };
  if (pending_) {
    TokenMapEntry e = std::move(*pending_);
    pending_.reset();
    return emit(std::move(e));
  }
  token_map_detail::Reader reader(*map_);
  while (!stack_.empty()) {
    Frame& f = stack_.back();
    auto node = reader.Node(f.addr);
    if (!node.ok()) {
      done_ = true;
      return node.status();
    }
    if (f.next >= node->count) {
      stack_.pop_back();
      continue;
    }
    auto t = reader.TransitionAt(*node, f.next);
    if (!t.ok()) {
      done_ = true;
      return t.status();
    }
    ++f.next;
    key_.resize(f.key_len);
    key_.push_back(static_cast<char>(t->input));
    const uint64_t output = f.output + t->output;
    const size_t key_len = f.key_len + 1;
    // Keys come out in ascending order, so once one reaches the upper bound
    // nothing later can be below it.
    if (upper_ && std::string_view(key_) >= *upper_) {
      done_ = true;
      return std::optional<TokenMapEntry>();
    }
    auto child = reader.Node(t->target);
    if (!child.ok()) {
      done_ = true;
      return child.status();
    }
    stack_.push_back({t->target, 0, output, key_len});
    if (child->is_final) return emit(TokenMapEntry{key_, output + child->final_output});
  }
  done_ = true;
  return std::optional<TokenMapEntry>();
}

}  // namespace vantri::quarn
