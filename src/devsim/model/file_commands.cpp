// Files and show: the MD5s of the files in flash, the show and trigger files,
// listing, reading, writing, saving, selecting and deleting files.

#include "devsim/model/groups.hpp"

#include <algorithm>
#include <set>

namespace zelvo::devsim {

namespace {

std::string_view trim_view(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

bool is_json_object(std::string_view text) {
  const auto parsed = ModelJson::parse(text, nullptr, false);
  return !parsed.is_discarded() && parsed.is_object();
}

// "<path>:<content>", the legacy way of naming a file and its content; the
// path holds no colon.
std::optional<std::pair<std::string, std::string>> path_and_content(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || trim_view(text.substr(0, colon)).empty()) return std::nullopt;
  return std::pair{normalize_file_path(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// The content member of a JSON request: text as it is, any other JSON value
// written compact.
std::string content_of(const ModelJson& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

ModelReply read_show_file(const ControllerModel::State& s, const std::string& path) {
  auto it = s.files.find(path);
  if (it == s.files.end()) return ModelReply::refuse("file not found: " + path);
  return ModelReply::raw(it->second);
}

// The entries directly inside `dir` ("/" or "/trigger"), files first found by
// path order, each folder once.
ModelJson list_entries(const std::map<std::string, std::uint64_t>& sizes, std::string dir) {
  if (!dir.ends_with('/')) dir.push_back('/');
  ModelJson entries = ModelJson::array();
  std::set<std::string> folders;
  for (const auto& [path, size] : sizes) {
    if (!path.starts_with(dir)) continue;
    const std::string rest = path.substr(dir.size());
    if (rest.empty()) continue;
    const auto slash = rest.find('/');
    if (slash == std::string::npos) {
      entries.push_back({{"name", rest}, {"size", size}, {"type", "file"}});
    } else if (folders.insert(rest.substr(0, slash)).second) {
      entries.push_back({{"name", rest.substr(0, slash)}, {"size", 0}, {"type", "directory"}});
    }
  }
  return entries;
}

// Commands the legacy road answers with its status word alone.
ModelReply acknowledged(const ModelRequest& request, const ModelJson& details) {
  if (request.road == Road::legacy) return ModelReply::done();
  return ModelReply::json(details);
}

}  // namespace

std::optional<ModelReply> file_commands(ControllerModel::State& s, const ModelRequest& request,
                                        const ModelArgs& args) {
  const std::string& name = request.name;
  if (name == "GET_MD5S") {
    // Every file at the root of flash, by its name.
    ModelJson md5s = ModelJson::object();
    for (const auto& [path, content] : s.files) {
      if (path.find('/', 1) != std::string::npos) continue;
      md5s[path.substr(1)] = model_md5_hex(content);
    }
    return ModelReply::json(md5s);
  }
  if (name == "GET_SHOW") {
    const std::string path = args.text.empty() ? "/show.json" : args.path({"filename", "path", "file"}).value_or("");
    if (path.empty()) return ModelReply::refuse("no file specified");
    return read_show_file(s, path);
  }
  if (name == "GET_TRIGGER") {
    const std::string path = args.text.empty() ? "/trigger.json" : args.path({"filename", "path", "file"}).value_or("");
    if (path.empty()) return ModelReply::refuse("no file specified");
    return read_show_file(s, path);
  }
  if (name == "LIST_FILES") {
    const std::string storage = args.text_member("storage").value_or("SPIFFS");
    const std::string dir = normalize_file_path(args.text_member("path").value_or("/"));
    std::map<std::string, std::uint64_t> sizes;
    if (storage_of(storage) == ModelStorage::sd) {
      sizes = s.sd_files;
    } else {
      for (const auto& [path, content] : s.files) sizes[path] = content.size();
    }
    return ModelReply::json({{"storage", storage}, {"path", dir}, {"files", list_entries(sizes, dir)}});
  }
  if (name == "READ_FILE") {
    auto path = args.path();
    if (!path) return ModelReply::refuse("no file specified");
    auto it = s.files.find(*path);
    if (it == s.files.end() && *path == "/system.json") {
      const std::string system = system_description(s);
      return ModelReply::json({{"path", *path}, {"size", system.size()}, {"content", system}});
    }
    if (it == s.files.end()) return ModelReply::refuse("file not found: " + *path);
    return ModelReply::json({{"path", *path}, {"size", it->second.size()}, {"content", it->second}});
  }
  if (name == "WRITE_FILE" || name == "SAVE_FILE") {
    // {"path": …, "content": …} from the secure road, "<path>:<content>" from the legacy one.
    // Content alone, with no path before it, goes to /file.json, where the
    // application's staged save of such content puts it too.
    std::optional<std::pair<std::string, std::string>> target;
    const bool secure_form = args.json.is_object() && args.json.contains("content") && args.path({"path"});
    if (secure_form) {
      target = std::pair{*args.path({"path", "file", "filename"}), content_of(args.json["content"])};
    } else if (!args.json.is_discarded() && !args.text.empty()) {
      target = std::pair{std::string("/file.json"), args.text};
    } else {
      target = path_and_content(args.text);
    }
    if (!target) return ModelReply::refuse(name + " needs a path and a content");
    const auto size = target->second.size();
    const auto md5 = model_md5_hex(target->second);
    s.files[target->first] = std::move(target->second);
    return acknowledged(request, {{"status", "saved"}, {"path", target->first}, {"bytes", size}, {"md5", md5}});
  }
  if (name == "SET_SHOW") {
    // "{…}" (the show) or "<name>:{…}".
    std::string path = "/show.json";
    std::string content = args.text;
    if (!args.text.starts_with('{')) {
      auto named = path_and_content(args.text);
      if (!named) return ModelReply::refuse("SET_SHOW needs a show");
      path = named->first;
      content = std::string(trim_view(named->second));
    }
    if (!is_json_object(content)) return ModelReply::refuse("the show is not a JSON object");
    s.files[path] = std::move(content);
    return acknowledged(request, {{"status", "saved"}, {"path", path}});
  }
  if (name == "SELECT_FILE") {
    auto path = args.path();
    if (!path || !s.files.contains(*path)) return ModelReply::refuse("file not found");
    s.selected_file = *path;
    return acknowledged(request, {{"selected", *path}});
  }
  if (name == "DELETE_FILE") {
    auto path = args.path();
    if (!path) return ModelReply::refuse("no file specified");
    if (s.files.erase(*path) == 0) return ModelReply::refuse("file not found: " + *path);
    if (s.selected_file == *path) s.selected_file.reset();
    return acknowledged(request, {{"deleted", *path}});
  }
  return std::nullopt;
}

}  // namespace zelvo::devsim
