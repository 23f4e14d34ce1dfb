#include "cli/provider_config.h"

#include <cstdlib>

#include "cli/cli_error.h"
#include "cli/file_util.h"
#include "cli/toml_reader.h"
#include "lib/base/strings.h"

namespace vantri::cli {

namespace {

using toml_detail::Document;
using toml_detail::Fault;
using toml_detail::Node;
using toml_detail::NodeType;

constexpr uint16_t kSupportedVersion = 1;

std::optional<std::string> NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

Result<std::string> ReadString(const Node& n) {
  if (n.type() != NodeType::kString) {
    return Fault(n, StrFormat("invalid type: {}, expected a string", n.Describe()));
  }
  return n.text();
}

// A profile table (or the array of its values: kind, then the record's fields).
Result<ProviderProfile> ReadProfile(const Node& n) {
  std::vector<std::pair<std::string, Node>> members;
  if (n.type() == NodeType::kTable) {
    members = n.members();
  } else if (n.type() == NodeType::kArray) {
    auto elems = n.elements();
    if (elems.empty()) return Fault(n, "invalid length 0, expected tag `kind`");
    members.push_back({"kind", elems[0]});
    if (elems[0].type() == NodeType::kString) {
      bool cloud = elems[0].text() == "cloud";
      const char* const kCloud[] = {"model", "base_url", "api_key_env"};
      const char* const kLocal[] = {"model", "endpoint", "auth_token_env"};
      for (size_t i = 1; i < elems.size() && i <= 3; ++i) {
        members.push_back({cloud ? kCloud[i - 1] : kLocal[i - 1], elems[i]});
      }
    }
  } else {
    return Fault(n, StrFormat("invalid type: {}, expected internally tagged enum ProviderProfile",
                              n.Describe()));
  }
  const Node* kind = nullptr;
  for (const auto& [key, value] : members) {
    if (key == "kind") kind = &value;
  }
  if (kind == nullptr) return Fault(n, "missing field `kind`");
  if (kind->type() != NodeType::kString || (kind->text() != "cloud" && kind->text() != "local")) {
    if (kind->type() != NodeType::kString) {
      return Fault(*kind,
                   StrFormat("invalid type: {}, expected variant identifier", kind->Describe()));
    }
    return Fault(*kind, toml_detail::UnknownVariant(kind->text(), {"cloud", "local"}));
  }
  bool cloud = kind->text() == "cloud";
  std::optional<std::string> model, url, env;
  for (const auto& [key, value] : members) {
    if (key == "model") {
      ASSIGN_OR_RETURN(model, ReadString(value));
    } else if (key == (cloud ? "base_url" : "endpoint")) {
      ASSIGN_OR_RETURN(url, ReadString(value));
    } else if (key == (cloud ? "api_key_env" : "auth_token_env")) {
      ASSIGN_OR_RETURN(env, ReadString(value));
    }
  }
  if (!model) return Fault(n, "missing field `model`");
  if (!url) return Fault(n, StrFormat("missing field `{}`", cloud ? "base_url" : "endpoint"));
  if (cloud) {
    if (!env) return Fault(n, "missing field `api_key_env`");
    return ProviderProfile(CloudProviderProfile{*model, *url, *env});
  }
  return ProviderProfile(LocalProviderProfile{*model, *url, env});
}

struct ParsedFile {
  uint16_t version = 0;
  ProviderProfiles profiles;
};

Result<ParsedFile> ParseFile(std::string_view text) {
  ASSIGN_OR_RETURN(std::unique_ptr<Document> doc, Document::Parse(text));
  Node root = doc->root();
  std::optional<uint16_t> version;
  ParsedFile out;
  for (const auto& [key, value] : root.members()) {
    if (key == "version") {
      if (value.type() != NodeType::kInteger) {
        return Fault(value, StrFormat("invalid type: {}, expected u16", value.Describe()));
      }
      int64_t v = value.integer();
      if (v < 0 || v > 65535) {
        return Fault(value, StrFormat("invalid value: integer `{}`, expected u16", v));
      }
      version = static_cast<uint16_t>(v);
    } else if (key == "profiles") {
      if (value.type() != NodeType::kTable) {
        return Fault(value, StrFormat("invalid type: {}, expected a map", value.Describe()));
      }
      for (const auto& [name, profile] : value.members()) {
        ASSIGN_OR_RETURN(ProviderProfile p, ReadProfile(profile));
        out.profiles[name] = std::move(p);
      }
    }
  }
  if (!version) return toml_detail::FaultAtStart(*doc, "missing field `version`");
  out.version = *version;
  return out;
}

bool IsBareKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::string> ProviderConfigHome() {
  for (const char* var : {"VANTRI_CONFIG_HOME", "XDG_CONFIG_HOME", "APPDATA"}) {
    if (auto v = NonEmptyEnv(var)) return JoinPath(*v, "vantri");
  }
  if (auto home = NonEmptyEnv("HOME")) return JoinPath(JoinPath(*home, ".config"), "vantri");
  return ProviderConfigHomeUnavailable();
}

Result<ProviderProfiles> ParseProviderProfiles(std::string_view text) {
  auto parsed = ParseFile(text);
  if (!parsed.ok()) return ProviderConfigParseError(parsed.status().message());
  if (parsed->version != kSupportedVersion) {
    return UnsupportedProviderConfigVersion(parsed->version, kSupportedVersion);
  }
  return std::move(parsed->profiles);
}

Result<LoadedProviderProfiles> LoadProviderProfiles() {
  ASSIGN_OR_RETURN(std::string home, ProviderConfigHome());
  LoadedProviderProfiles out;
  out.path = JoinPath(home, "providers.toml");
  ASSIGN_OR_RETURN(std::optional<std::string> text, ReadTextFileIfPresent(out.path));
  if (!text) return out;
  ASSIGN_OR_RETURN(out.profiles, ParseProviderProfiles(*text));
  return out;
}

std::string RenderProviderProfiles(const ProviderProfiles& profiles) {
  using toml_detail::QuoteTomlString;
  std::string out = "version = 1\n";
  if (profiles.empty()) {
    out.append("\n[profiles]\n");
    return out;
  }
  for (const auto& [name, profile] : profiles) {
    std::string key = IsBareKey(name) ? name : QuoteTomlString(name);
    StrAppend(&out, "\n[profiles.", key, "]\n");
    if (const auto* c = std::get_if<CloudProviderProfile>(&profile)) {
      StrAppend(&out, "kind = \"cloud\"\n", "model = ", QuoteTomlString(c->model), "\n",
                "base_url = ", QuoteTomlString(c->base_url), "\n",
                "api_key_env = ", QuoteTomlString(c->api_key_env), "\n");
    } else {
      const auto& l = std::get<LocalProviderProfile>(profile);
      StrAppend(&out, "kind = \"local\"\n", "model = ", QuoteTomlString(l.model), "\n",
                "endpoint = ", QuoteTomlString(l.endpoint), "\n");
      if (l.auth_token_env) {
        StrAppend(&out, "auth_token_env = ", QuoteTomlString(*l.auth_token_env), "\n");
      }
    }
  }
  return out;
}

Status SaveProviderProfiles(const std::string& path, const ProviderProfiles& profiles) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) TRY(CreateDirectories(path.substr(0, slash)));
  return WriteFileAtomically(path, RenderProviderProfiles(profiles));
}

}  // namespace vantri::cli
