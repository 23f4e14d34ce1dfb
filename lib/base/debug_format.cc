#include "lib/base/debug_format.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <string>

#include "lib/base/utf8.h"

namespace vantri {

namespace debug_format_detail {

constexpr std::string_view kIndent = "    ";

// Indents every line written through it by four spaces; stacked adapters add
// four spaces per level. The first piece starts a line.
class PadAdapter final : public DebugSink {
 public:
  explicit PadAdapter(DebugSink& inner) : inner_(inner) {}

  Status Write(std::string_view piece) override {
    while (!piece.empty()) {
      const size_t newline = piece.find('\n');
      const std::string_view line =
          newline == std::string_view::npos ? piece : piece.substr(0, newline + 1);
      if (on_newline_) TRY(inner_.Write(kIndent));
      on_newline_ = line.back() == '\n';
      TRY(inner_.Write(line));
      piece.remove_prefix(line.size());
    }
    return Status::OK();
  }

 private:
  DebugSink& inner_;
  bool on_newline_ = true;
};

// Writes, through an indenting adapter over `f`'s sink and in the multi-line
// form: `first`, then `middle` and `second` (when given), then `suffix`.
Status WritePadded(DebugFormatter& f, const DebugValueRef& first, std::string_view middle,
                   const DebugValueRef* second, std::string_view suffix) {
  PadAdapter pad(f.sink());
  DebugFormatter inner(pad, true);
  TRY(first.WriteTo(inner));
  if (second != nullptr) {
    TRY(inner.WriteText(middle));
    TRY(second->WriteTo(inner));
  }
  return inner.WriteText(suffix);
}

bool IsPrintableAscii(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// Characters shown as they are: everything but controls, format characters,
// surrogates, private-use and unassigned code points, and separators other
// than the plain space.
bool IsPrintable(UChar32 code_point) {
  switch (u_charType(code_point)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      return code_point == ' ';
    default:
      return true;
  }
}

void AppendHex(std::string* out, uint32_t value) {
  char buffer[16];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, 16);
  out->append(buffer, result.ptr);
}

void AppendUnicodeEscape(std::string* out, uint32_t code_point) {
  out->append("\\u{");
  AppendHex(out, code_point);
  out->push_back('}');
}

UChar32 DecodeUtf8(std::string_view text, size_t pos, size_t length) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return (byte(0) & 0x1f) << 6 | (byte(1) & 0x3f);
    case 3:
      return (byte(0) & 0x0f) << 12 | (byte(1) & 0x3f) << 6 | (byte(2) & 0x3f);
    default:
      return (byte(0) & 0x07) << 18 | (byte(1) & 0x3f) << 12 | (byte(2) & 0x3f) << 6 |
             (byte(3) & 0x3f);
  }
}

template <typename F>
std::string FloatText(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const F magnitude = std::fabs(value);
  char buffer[64];
  if (magnitude >= static_cast<F>(1e-4) && magnitude < static_cast<F>(1e16)) {
    // The shortest digits that read back to the same value, never an exponent.
    const auto result =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (text.find('.') == std::string::npos) text.append(".0");
    return text;
  }
  const auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  const size_t e = text.find('e');
  // "2.5e-05" becomes "2.5e-5", "1e+16" becomes "1e16".
  std::string_view exponent = text.substr(e + 1);
  const bool negative = !exponent.empty() && exponent.front() == '-';
  if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) {
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  std::string out(text.substr(0, e));
  out.push_back('e');
  if (negative) out.push_back('-');
  out.append(exponent);
  return out;
}

}  // namespace debug_format_detail

// ---------------------------------------------------------------- Records

DebugRecord::DebugRecord(DebugFormatter& f, std::string_view name)
    : f_(f), status_(f.WriteText(name)) {}

DebugRecord& DebugRecord::Field(std::string_view name, DebugValueRef value) {
  if (!status_.ok()) return *this;
  if (f_.multiline()) {
    if (!has_fields_) status_ = f_.WriteText(" {\n");
    if (status_.ok()) {
      debug_format_detail::PadAdapter pad(f_.sink());
      DebugFormatter inner(pad, true);
      status_ = inner.WriteText(name);
      if (status_.ok()) status_ = inner.WriteText(": ");
      if (status_.ok()) status_ = value.WriteTo(inner);
      if (status_.ok()) status_ = inner.WriteText(",\n");
    }
  } else {
    status_ = f_.WriteText(has_fields_ ? ", " : " { ");
    if (status_.ok()) status_ = f_.WriteText(name);
    if (status_.ok()) status_ = f_.WriteText(": ");
    if (status_.ok()) status_ = value.WriteTo(f_);
  }
  has_fields_ = true;
  return *this;
}

Status DebugRecord::Finish() {
  if (!status_.ok() || !has_fields_) return status_;
  return f_.WriteText(f_.multiline() ? "}" : " }");
}

Status DebugRecord::FinishNonExhaustive() {
  if (!status_.ok()) return status_;
  if (!has_fields_) return f_.WriteText(" { .. }");
  if (!f_.multiline()) return f_.WriteText(", .. }");
  debug_format_detail::PadAdapter pad(f_.sink());
  TRY(pad.Write("..\n"));
  return f_.WriteText("}");
}

// ---------------------------------------------------------------- Tuples

DebugTuple::DebugTuple(DebugFormatter& f, std::string_view name)
    : f_(f), status_(f.WriteText(name)), empty_name_(name.empty()) {}

DebugTuple& DebugTuple::Value(DebugValueRef value) {
  if (!status_.ok()) return *this;
  if (f_.multiline()) {
    if (count_ == 0) status_ = f_.WriteText("(\n");
    if (status_.ok()) status_ = debug_format_detail::WritePadded(f_, value, "", nullptr, ",\n");
  } else {
    status_ = f_.WriteText(count_ == 0 ? "(" : ", ");
    if (status_.ok()) status_ = value.WriteTo(f_);
  }
  ++count_;
  return *this;
}

Status DebugTuple::Finish() {
  if (!status_.ok() || count_ == 0) return status_;
  if (count_ == 1 && empty_name_ && !f_.multiline()) TRY(f_.WriteText(","));
  return f_.WriteText(")");
}

// ---------------------------------------------------------------- Lists, sets, maps

DebugList::DebugList(DebugFormatter& f, char open, char close)
    : f_(f), status_(f.WriteText(std::string_view(&open, 1))), close_(close) {}

DebugList& DebugList::Entry(DebugValueRef value) {
  if (!status_.ok()) return *this;
  if (f_.multiline()) {
    if (!has_entries_) status_ = f_.WriteText("\n");
    if (status_.ok()) status_ = debug_format_detail::WritePadded(f_, value, "", nullptr, ",\n");
  } else {
    if (has_entries_) status_ = f_.WriteText(", ");
    if (status_.ok()) status_ = value.WriteTo(f_);
  }
  has_entries_ = true;
  return *this;
}

Status DebugList::Finish() {
  if (!status_.ok()) return status_;
  return f_.WriteText(std::string_view(&close_, 1));
}

DebugMap::DebugMap(DebugFormatter& f) : f_(f), status_(f.WriteText("{")) {}

DebugMap& DebugMap::Entry(DebugValueRef key, DebugValueRef value) {
  if (!status_.ok()) return *this;
  if (f_.multiline()) {
    if (!has_entries_) status_ = f_.WriteText("\n");
    if (status_.ok()) {
      status_ = debug_format_detail::WritePadded(f_, key, ": ", &value, ",\n");
    }
  } else {
    if (has_entries_) status_ = f_.WriteText(", ");
    if (status_.ok()) status_ = key.WriteTo(f_);
    if (status_.ok()) status_ = f_.WriteText(": ");
    if (status_.ok()) status_ = value.WriteTo(f_);
  }
  has_entries_ = true;
  return *this;
}

Status DebugMap::Finish() {
  if (!status_.ok()) return status_;
  return f_.WriteText("}");
}

// ---------------------------------------------------------------- Plain kinds

Status DebugFormatter::WriteBool(bool value) { return WriteText(value ? "true" : "false"); }

Status DebugFormatter::WriteInt(int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return WriteText(std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)));
}

Status DebugFormatter::WriteUint(uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return WriteText(std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)));
}

Status DebugFormatter::WriteDouble(double value) { return WriteText(DebugDoubleText(value)); }

Status DebugFormatter::WriteFloat(float value) { return WriteText(DebugFloatText(value)); }

Status DebugFormatter::WriteString(std::string_view text) {
  TRY(WriteText("\""));
  TRY(WriteText(EscapeDebugText(text)));
  return WriteText("\"");
}

std::string DebugDoubleText(double value) { return debug_format_detail::FloatText(value); }

std::string DebugFloatText(float value) { return debug_format_detail::FloatText(value); }

std::string EscapeDebugText(std::string_view text) {
  using debug_format_detail::IsPrintableAscii;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    // Runs of printable ASCII are copied whole.
    size_t run = pos;
    while (run < text.size() && IsPrintableAscii(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.substr(pos, run - pos));
    pos = run;
    if (pos == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[pos]);
    switch (byte) {
      case '\0':
        out.append("\\0");
        ++pos;
        continue;
      case '\t':
        out.append("\\t");
        ++pos;
        continue;
      case '\n':
        out.append("\\n");
        ++pos;
        continue;
      case '\r':
        out.append("\\r");
        ++pos;
        continue;
      case '"':
        out.append("\\\"");
        ++pos;
        continue;
      case '\\':
        out.append("\\\\");
        ++pos;
        continue;
      default:
        break;
    }
    const size_t length = Utf8SequenceLength(text, pos);
    if (length == 0) {
      // Not UTF-8: the byte itself, so that nothing is hidden.
      out.append("\\x");
      if (byte < 0x10) out.push_back('0');
      debug_format_detail::AppendHex(&out, byte);
      ++pos;
      continue;
    }
    const UChar32 code_point = debug_format_detail::DecodeUtf8(text, pos, length);
    if (u_hasBinaryProperty(code_point, UCHAR_GRAPHEME_EXTEND) ||
        !debug_format_detail::IsPrintable(code_point)) {
      debug_format_detail::AppendUnicodeEscape(&out, static_cast<uint32_t>(code_point));
    } else {
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

}  // namespace vantri
