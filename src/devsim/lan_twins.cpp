#include "devsim/lan_twins.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <iostream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "devsim/secure_controller.hpp"
#include "lan_client/keys.hpp"

namespace zelvo::devsim {

namespace {

// A loopback address other than 127.0.0.1 (which other programs of this
// machine listen on) and other than the network's own address and broadcast.
std::string drawn_address(std::mt19937& random) {
  std::uniform_int_distribution<int> second(1, 254), third(0, 255), fourth(1, 254);
  return "127." + std::to_string(second(random)) + "." + std::to_string(third(random)) + "." +
         std::to_string(fourth(random));
}

// The number of outputs the controller declares, 8 when it declares none.
std::size_t outputs_of(const ControllerModel& model) {
  auto text = model.file("/controller.json");
  if (!text) return 8;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  const auto* outputs = doc.is_object() ? &doc["peripherals"]["outputs"] : nullptr;
  return outputs && outputs->is_array() && !outputs->empty() ? outputs->size() : 8;
}

std::string serial_of(const ControllerModel& model, const std::string& fallback) {
  auto text = model.file("/system.json");
  auto doc = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  if (doc.is_object() && doc.contains("serial") && doc["serial"].is_string()) return doc["serial"].get<std::string>();
  return fallback;
}

}  // namespace

struct LanTwins::Impl {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
  std::vector<LanTwin> twins;
};

LanTwins::LanTwins(const std::vector<SimDevice>& devices, LanTwinOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([context = &impl_->context] { context->run(); });
  std::mt19937 random(std::random_device{}());
  std::size_t given = 0;
  for (const auto& device : devices) {
    auto secure = std::dynamic_pointer_cast<SecureController>(device.model);
    if (!secure) continue;
    const auto& model = secure->model();

    // Until the application sets a key over Bluetooth, one nobody holds.
    lan_client::Key unset{};
    for (auto& byte : unset) byte = static_cast<std::uint8_t>(random());
    std::weak_ptr<SecureController> weak = secure;
    LanControllerOptions lan;
    lan.tcp_port = options.tcp_port;
    lan.udp_port = options.udp_port;
    lan.provision_port = options.provision_port;
    lan.serial = serial_of(*model, device.id);
    lan.outputs = outputs_of(*model);
    lan.shared_model = model;
    // Off the network nothing reaches it: no frame opens while it has not joined.
    lan.key_source = [weak, unset] {
      auto controller = weak.lock();
      if (!controller || !controller->model()->wifi_connected()) return unset;
      auto text = controller->state().lan_key;
      auto key = text ? lan_client::decode_key(*text) : Result<lan_client::Key>(fail("no key"));
      return key ? *key : unset;
    };
    lan.after_request = device.save_state;

    std::shared_ptr<LanController> started;
    std::string address;
    std::string last_error;
    for (int attempt = 0; attempt < options.attempts && !started; ++attempt) {
      address = given < options.addresses.size() ? options.addresses[given++] : drawn_address(random);
      lan.bind_address = address;
      auto controller = std::make_shared<LanController>(impl_->context.get_executor(), lan);
      if (auto ok = controller->start(); ok) {
        started = std::move(controller);
      } else {
        last_error = ok.error();
      }
    }
    if (!started) {
      std::cerr << "[sim] " << device.id << " has no network side: " << last_error << '\n';
      continue;
    }
    model->set_station_address(address);
    impl_->twins.push_back({device.id, address, std::move(started)});
  }
}

LanTwins::~LanTwins() {
  for (auto& twin : impl_->twins) twin.controller->stop();
  impl_->twins.clear();
  impl_->work.reset();
  impl_->context.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

const std::vector<LanTwin>& LanTwins::twins() const { return impl_->twins; }

}  // namespace zelvo::devsim
