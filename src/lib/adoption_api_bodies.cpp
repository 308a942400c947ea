// The adoption API commands: the table's typed arguments handed to the
// adoption client in the same order, on the account API origin.

#include <utility>

#include "lib/cloud/adoption_api.hpp"
#include "lib/command_bodies.hpp"

namespace zelvo::lib::commands {

namespace adoption = cloud::adoption;

// Parameters are taken by value, so the strings live in this coroutine's frame until they are
// moved into the client call. The client's result, value or error, is returned unchanged.
asio::awaitable<Result<Json>> adoption_register_device(std::string serial_number, std::string provisioning_id,
                                                       std::string model, std::string label, std::string access_token) {
  // Built anew for every command rather than kept between calls.
  auto config = cloud::ApiConfig::from_settings();
  co_return co_await adoption::adoption_register_device(std::move(serial_number), std::move(provisioning_id),
                                                        std::move(model), std::move(label), std::move(access_token), std::move(config));
}

// Identifies the device by claim code alone, where registration takes a serial number and a
// provisioning id.
asio::awaitable<Result<Json>> adoption_redeem_claim(std::string claim_code, std::string label,
                                                    std::string access_token) {
  auto config = cloud::ApiConfig::from_settings();
  co_return co_await adoption::adoption_redeem_claim(std::move(claim_code), std::move(label), std::move(access_token), std::move(config));
}

// Takes no access token, unlike the other commands here, so it can be called before one is at
// hand.
asio::awaitable<Result<Json>> adoption_get_claim_info(std::string claim_code) {
  auto config = cloud::ApiConfig::from_settings();
  co_return co_await adoption::adoption_get_claim_info(std::move(claim_code), std::move(config));
}

// Needs an access token in spite of the "public" in its name.
asio::awaitable<Result<Json>> adoption_get_iot_credentials_public(std::string device_id, std::string access_token) {
  auto config = cloud::ApiConfig::from_settings();
  co_return co_await adoption::adoption_get_iot_credentials_public(std::move(device_id), std::move(access_token), std::move(config));
}

// An absent `device_id` is handed on as absent, not replaced by an empty string, so the client can
// tell the two apart.
asio::awaitable<Result<Json>> adoption_post_event(std::string event, std::optional<std::string> device_id,
                                                  std::string access_token) {
  auto config = cloud::ApiConfig::from_settings();
  co_return co_await adoption::adoption_post_event(std::move(event), std::move(device_id), std::move(access_token), std::move(config));
}

}  // namespace zelvo::lib::commands
