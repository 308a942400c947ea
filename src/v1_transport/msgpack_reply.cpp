#include "v1_transport/msgpack_reply.hpp"

#include "platform/encoding/base64.hpp"
#include "platform/encoding/utf8.hpp"

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelvo::v1_transport {

namespace {

struct KeysTooLarge {};
struct TextTooLarge {};

std::string_view text_of(const msgpack::object_str& str) {
  std::string_view text(str.ptr, str.size);
  return platform::encoding::is_valid_utf8(text) ? text : std::string_view();
}

// The JSON text being written, never longer than its limit: what would pass
// it is refused before it is appended, so a reply that converts to far more
// text than it took bytes is given up once the limit is reached, not after
// the whole text was built.
class Out {
 public:
  Out(std::string& text, std::size_t limit, bool key_name) : text_(text), limit_(limit), key_name_(key_name) {}

  void room_for(std::size_t n) const {
    if (n > limit_ - text_.size()) {
      if (key_name_) throw KeysTooLarge{};
      throw TextTooLarge{};
    }
  }
  void put(std::string_view piece) {
    room_for(piece.size());
    text_.append(piece);
  }
  void put(char c) {
    room_for(1);
    text_.push_back(c);
  }
  template <class Integer>
  void put_integer(Integer value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

 private:
  std::string& text_;
  std::size_t limit_;
  bool key_name_;
};

// The escape JSON writers use for a character of valid UTF-8 text; empty for
// one written as it is.
std::string_view escape_of(unsigned char c, char (&buffer)[7]) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  if (c >= 0x20) return {};
  constexpr char kHex[] = "0123456789abcdef";
  buffer[0] = '\\';
  buffer[1] = 'u';
  buffer[2] = '0';
  buffer[3] = '0';
  buffer[4] = kHex[c >> 4];
  buffer[5] = kHex[c & 0x0f];
  return std::string_view(buffer, 6);
}

// A JSON string of valid UTF-8 text, measured before it is written.
void put_string(Out& out, std::string_view text) {
  char buffer[7];
  std::size_t length = 2;
  for (const char c : text) {
    const auto escape = escape_of(static_cast<unsigned char>(c), buffer);
    length += escape.empty() ? 1 : escape.size();
  }
  out.room_for(length);
  out.put('"');
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto escape = escape_of(static_cast<unsigned char>(text[i]), buffer);
    if (escape.empty()) continue;
    out.put(text.substr(plain, i - plain));
    out.put(escape);
    plain = i + 1;
  }
  out.put(text.substr(plain));
  out.put('"');
}

// One conversion, with what is left of the key-name budget.
class Converter {
 public:
  void write(const msgpack::object& value, Out& out) {
    switch (value.type) {
      case msgpack::type::NIL:
        return out.put("null");
      case msgpack::type::BOOLEAN:
        return out.put(value.via.boolean ? "true" : "false");
      case msgpack::type::POSITIVE_INTEGER:
        return out.put_integer(value.via.u64);
      case msgpack::type::NEGATIVE_INTEGER:
        return out.put_integer(value.via.i64);
      case msgpack::type::FLOAT32:
      case msgpack::type::FLOAT64:
        // A float 32 arrives already widened to 64 bits; the JSON library's
        // shortest form keeps the text of a value the same as everywhere else.
        if (!std::isfinite(value.via.f64)) return out.put("null");
        return out.put(nlohmann::json(value.via.f64).dump());
      case msgpack::type::STR:
        return put_string(out, text_of(value.via.str));
      case msgpack::type::BIN: {
        const std::size_t n = value.via.bin.size;
        out.room_for(2 + (n + 2) / 3 * 4);
        out.put('"');
        out.put(platform::encoding::base64_encode(
            ByteView(reinterpret_cast<const std::uint8_t*>(value.via.bin.ptr), n)));
        return out.put('"');
      }
      case msgpack::type::ARRAY: {
        out.put('[');
        for (std::uint32_t i = 0; i < value.via.array.size; ++i) {
          if (i > 0) out.put(',');
          write(value.via.array.ptr[i], out);
        }
        return out.put(']');
      }
      case msgpack::type::MAP:
        return write_map(value.via.map, out);
      case msgpack::type::EXT:
        out.put("{\"__ext\":");
        out.put_integer(static_cast<int>(value.via.ext.type()));
        return out.put('}');
    }
    out.put("null");
  }

 private:
  // Members in ascending byte order of their key texts; of equal keys the
  // later one wins, and the values it replaces are never written. A large map
  // has its equal keys folded before it is sorted: it may hold millions of
  // entries under a handful of keys.
  void write_map(const msgpack::object_map& map, Out& out) {
    constexpr std::uint32_t kFoldedFrom = 32;
    std::vector<std::string> keys;
    keys.reserve(map.size);
    for (std::uint32_t i = 0; i < map.size; ++i) keys.push_back(key_text(map.ptr[i].key));
    std::vector<std::uint32_t> members;
    if (map.size >= kFoldedFrom) {
      std::unordered_map<std::string_view, std::uint32_t> last;
      for (std::uint32_t i = 0; i < map.size; ++i) last.insert_or_assign(keys[i], i);
      members.reserve(last.size());
      for (const auto& [key, i] : last) members.push_back(i);
    } else {
      for (std::uint32_t i = 0; i < map.size; ++i) members.push_back(i);
    }
    std::ranges::sort(members, [&](std::uint32_t a, std::uint32_t b) {
      return keys[a] != keys[b] ? keys[a] < keys[b] : a < b;
    });
    out.put('{');
    bool first = true;
    for (std::size_t m = 0; m < members.size(); ++m) {
      const std::uint32_t i = members[m];
      if (m + 1 < members.size() && keys[members[m + 1]] == keys[i]) continue;  // replaced by a later entry
      if (!first) out.put(',');
      first = false;
      put_string(out, keys[i]);
      out.put(':');
      write(map.ptr[i].val, out);
    }
    out.put('}');
  }

  // Text keys stay themselves, integers their decimal digits; any other kind of
  // key is named by the JSON text of its converted value (null, true, 1.5, "AQI=").
  std::string key_text(const msgpack::object& key) {
    switch (key.type) {
      case msgpack::type::STR:
        return std::string(text_of(key.via.str));
      case msgpack::type::POSITIVE_INTEGER:
        return std::to_string(key.via.u64);
      case msgpack::type::NEGATIVE_INTEGER:
        return std::to_string(key.via.i64);
      default: {
        std::string text;
        Out name(text, key_text_left_, true);
        write(key, name);
        // Keys inside this one took their share of the budget meanwhile.
        if (text.size() > key_text_left_) throw KeysTooLarge{};
        key_text_left_ -= text.size();
        return text;
      }
    }
  }

  std::size_t key_text_left_ = kMsgpackMaxKeyText;
};

}  // namespace

Result<std::string> decode_msgpack_buffer(ByteView bytes, std::size_t max_text) {
  // Every element takes at least one byte of the buffer, so no declared length
  // beyond the buffer's can be real: refusing it keeps a short hostile reply from
  // reserving gigabytes for elements that never come.
  const std::size_t n = bytes.size();
  const msgpack::unpack_limit limit(n, n / 2, n, n, n, kMsgpackMaxDepth);
  try {
    std::size_t offset = 0;
    msgpack::object_handle handle =
        msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), n, offset, nullptr, nullptr, limit);
    // A reply is one value. Bytes past it mean the buffer began inside
    // another reply or runs into one, and its first value, whatever it reads
    // as, is no reply at all.
    if (offset != n) return fail(std::string(kMsgpackTrailingBytes));
    std::string text;
    Out out(text, max_text, false);
    Converter().write(handle.get(), out);
    return text;
  } catch (const KeysTooLarge&) {
    return fail(std::string(kMsgpackKeysTooLarge));
  } catch (const TextTooLarge&) {
    return fail(std::string(kMsgpackTextTooLarge));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace zelvo::v1_transport
