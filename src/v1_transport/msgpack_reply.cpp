#include "v1_transport/msgpack_reply.hpp"

#include "platform/encoding/base64.hpp"
#include "platform/encoding/utf8.hpp"

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <exception>
#include <string_view>

namespace zelvo::v1_transport {

namespace {

using json = nlohmann::json;

std::string text_of(const msgpack::object_str& str) {
  std::string_view text(str.ptr, str.size);
  return platform::encoding::is_valid_utf8(text) ? std::string(text) : std::string();
}

struct KeysTooLarge {};

// One conversion, with what is left of the key-name budget.
class Converter {
 public:
  json convert(const msgpack::object& value) {
    switch (value.type) {
      case msgpack::type::NIL:
        return nullptr;
      case msgpack::type::BOOLEAN:
        return value.via.boolean;
      case msgpack::type::POSITIVE_INTEGER:
        return value.via.u64;
      case msgpack::type::NEGATIVE_INTEGER:
        return value.via.i64;
      case msgpack::type::FLOAT32:
      case msgpack::type::FLOAT64:
        // A float 32 arrives already widened to 64 bits.
        return number(value.via.f64);
      case msgpack::type::STR:
        return text_of(value.via.str);
      case msgpack::type::BIN:
        return platform::encoding::base64_encode(
            ByteView(reinterpret_cast<const std::uint8_t*>(value.via.bin.ptr), value.via.bin.size));
      case msgpack::type::ARRAY: {
        json out = json::array();
        for (std::uint32_t i = 0; i < value.via.array.size; ++i) out.push_back(convert(value.via.array.ptr[i]));
        return out;
      }
      case msgpack::type::MAP: {
        json out = json::object();  // sorted by key bytes; assignment lets the later entry win
        for (std::uint32_t i = 0; i < value.via.map.size; ++i) {
          const auto& kv = value.via.map.ptr[i];
          out[key_text(kv.key)] = convert(kv.val);
        }
        return out;
      }
      case msgpack::type::EXT:
        return json{{"__ext", static_cast<int>(value.via.ext.type())}};
    }
    return nullptr;
  }

 private:
  // Text keys stay themselves, integers their decimal digits; any other kind of
  // key is named by the JSON text of its converted value (null, true, 1.5, "AQI=").
  std::string key_text(const msgpack::object& key) {
    switch (key.type) {
      case msgpack::type::STR:
        return text_of(key.via.str);
      case msgpack::type::POSITIVE_INTEGER:
        return std::to_string(key.via.u64);
      case msgpack::type::NEGATIVE_INTEGER:
        return std::to_string(key.via.i64);
      default: {
        std::string text = convert(key).dump();
        if (text.size() > key_text_left_) throw KeysTooLarge{};
        key_text_left_ -= text.size();
        return text;
      }
    }
  }

  static json number(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

  std::size_t key_text_left_ = kMsgpackMaxKeyText;
};

}  // namespace

Result<std::string> decode_msgpack_buffer(ByteView bytes) {
  // Every element takes at least one byte of the buffer, so no declared length
  // beyond the buffer's can be real: refusing it keeps a short hostile reply from
  // reserving gigabytes for elements that never come.
  const std::size_t n = bytes.size();
  const msgpack::unpack_limit limit(n, n / 2, n, n, n, kMsgpackMaxDepth);
  try {
    std::size_t offset = 0;
    msgpack::object_handle handle =
        msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), n, offset, nullptr, nullptr, limit);
    return Converter().convert(handle.get()).dump();
  } catch (const KeysTooLarge&) {
    return fail(std::string(kMsgpackKeysTooLarge));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace zelvo::v1_transport
