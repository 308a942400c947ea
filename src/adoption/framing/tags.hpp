#pragma once

#include <cstdint>

// Every TLV tag the device protocol uses, with the width its value has on the
// wire (n: any length).
namespace zelvo::adoption::framing::tags {

inline constexpr std::uint8_t kResult = 0x00;           // 1: ResultCode, in every reply
inline constexpr std::uint8_t kResetConfirm = 0x10;     // 5: the text "RESET"
inline constexpr std::uint8_t kEventId = 0x30;          // 2 (or more; the first two count): u16
inline constexpr std::uint8_t kEventPayload = 0x31;     // n: UTF-8 text
inline constexpr std::uint8_t kTotalLength = 0x40;      // 4: staged upload length, u32
inline constexpr std::uint8_t kChunkSeq = 0x41;         // 4: upload chunk number, u32
inline constexpr std::uint8_t kChunkData = 0x42;        // n: upload chunk data
inline constexpr std::uint8_t kSha256 = 0x43;           // 32: digest of the whole upload
inline constexpr std::uint8_t kProof = 0x74;            // 32: HMAC-SHA-256 proof of the enrollment key
inline constexpr std::uint8_t kEnrollmentKey = 0x75;    // 32
inline constexpr std::uint8_t kEnrollmentSlot = 0x76;   // 0 or more: first byte, 0 when absent
inline constexpr std::uint8_t kChannelFlag = 0x77;      // 0 or more: non-empty and first byte non-zero
inline constexpr std::uint8_t kJson = 0x80;             // n: request body, upload metadata, reply payload
inline constexpr std::uint8_t kReplySeq = 0x81;         // 2: reply sequence number, u16
inline constexpr std::uint8_t kFinal = 0x82;            // 1: final marker, must be 0x01
inline constexpr std::uint8_t kDmxAddress = 0x90;       // 2: u16
inline constexpr std::uint8_t kDmxRgb = 0x91;           // 3: red, green, blue
inline constexpr std::uint8_t kDmxLevel = 0x92;         // 1
inline constexpr std::uint8_t kDmxFade = 0x93;          // 2: u16
inline constexpr std::uint8_t kDmxStrobeRate = 0x94;    // 1
inline constexpr std::uint8_t kClientPublicKey = 0xA0;  // 32: the application's X25519 key
inline constexpr std::uint8_t kDevicePublicKey = 0xA1;  // 32: the device's X25519 key
inline constexpr std::uint8_t kChannelNonce = 0xA2;     // 16

}  // namespace zelvo::adoption::framing::tags

namespace zelvo::adoption::framing {

// Event ids (tag 0x30) the application acts on.
inline constexpr std::uint16_t kEventIotConnected = 6;
inline constexpr std::uint16_t kEventIotDisconnected = 7;
inline constexpr std::uint16_t kEventOtaProgress = 10;

}  // namespace zelvo::adoption::framing
