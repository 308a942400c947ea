/*
 * Routes a command by name to the table entry that checks its arguments or runs it. The device,
 * transport and cloud lists are merged into one map, which dispatching, checking and listing all
 * read.
 */
#include "lib/dispatcher.hpp"

#include <algorithm>
#include <unordered_map>

#include "lib/command_table.hpp"

namespace zelvo::lib {
namespace {

using Lookup = std::unordered_map<std::string_view, const CommandEntry*>;

Lookup build_lookup() {
  Lookup lookup;
  for (auto part : {device_commands(), transport_commands(), cloud_commands()}) {
    // The map keeps the address of each entry, so the lists must refer to storage that outlives
    // it. With emplace the first entry of a name wins, in the order device, transport, cloud.
    for (const auto& entry : part) lookup.emplace(entry.name, &entry);
  }
  return lookup;
}

// Built on first use and never changed, so concurrent lookups need no lock.
const Lookup& lookup() {
  static const Lookup table = build_lookup();
  return table;
}

}  // namespace

Result<device_service::DeviceService> managed_service(platform::shell::App& app, std::string_view key,
                                                      std::string_view command) {
  auto service = app.state().get<device_service::DeviceService>();
  // The key and the command serve only to word this failure.
  if (!service) return fail(state_not_managed(key, command));
  return *service;
}

bool dispatch(platform::shell::App& app, platform::shell::CommandCall call, platform::shell::Responder responder) {
  const auto& table = lookup();
  auto it = table.find(call.name);
  if (it == table.end()) return false;
  it->second->handle(app, std::move(call), std::move(responder));
  return true;
}

Status check_arguments(platform::shell::App& app, const platform::shell::CommandCall& call) {
  const auto& table = lookup();
  auto it = table.find(call.name);
  if (it == table.end()) return fail(command_not_found(call.name));
  return it->second->check(app, call);
}

platform::shell::CommandHandler make_dispatcher() {
  return [](platform::shell::App& app, platform::shell::CommandCall call, platform::shell::Responder responder) {
    return dispatch(app, std::move(call), std::move(responder));
  };
}

std::vector<CommandInfo> command_list() {
  std::vector<CommandInfo> list;
  for (const auto& [name, entry] : lookup()) list.push_back({name, entry->run});
  // The hash map iterates in no fixed order, so the list is sorted to come out the same each time.
  std::ranges::sort(list, {}, &CommandInfo::name);
  return list;
}

}  // namespace zelvo::lib
