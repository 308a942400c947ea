#pragma once

// Scripted answers for the outside services the cloud commands reach besides
// the account API, all served by a MockAccountApi: presigned storage URLs
// (uploads with PUT, downloads with GET), the firmware and sound-file
// catalogues (plain HTTP allowed for the latter) and the sound-generation
// service with its error replies.

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "mock_account_api.hpp"

namespace zelvo::testing {

// A URL on the mock that stands for a presigned storage URL: absolute, with a
// signature in its query that the commands must keep as it is.
inline std::string presigned_url(const MockAccountApi& storage, const std::string& object) {
  return storage.origin() + "/bucket/" + object + "?X-Signature=s1g%2Fn&X-Expires=900";
}
// The target the mock sees for presigned_url(storage, object).
inline std::string presigned_target(const std::string& object) {
  return "/bucket/" + object + "?X-Signature=s1g%2Fn&X-Expires=900";
}

// Bytes of a file, as storage or a catalogue serves them.
inline MockAnswer file_answer(std::string bytes, std::string content_type = "application/octet-stream") {
  MockAnswer answer;
  answer.status = 200;
  answer.body = std::move(bytes);
  answer.content_type = std::move(content_type);
  return answer;
}

// The generated audio, as the sound-generation service answers it.
inline MockAnswer audio_answer(std::string mp3) { return file_answer(std::move(mp3), "audio/mpeg"); }

// A refusal of the sound-generation service: {"detail": {"code", "message"}}
// with the members given.
inline MockAnswer sound_service_refusal(int status, std::optional<std::string> code,
                                        std::optional<std::string> message = std::nullopt) {
  nlohmann::json detail = nlohmann::json::object();
  if (code) detail["code"] = *code;
  if (message) detail["message"] = *message;
  return MockAnswer::json(nlohmann::json{{"detail", detail}}.dump(), status);
}

// A refusal whose body is a page, not JSON (a gateway in front of a service).
inline MockAnswer html_refusal(int status) {
  MockAnswer answer;
  answer.status = status;
  answer.body = "<html><body><h1>Service Unavailable</h1></body></html>";
  answer.content_type = "text/html";
  return answer;
}

}  // namespace zelvo::testing
