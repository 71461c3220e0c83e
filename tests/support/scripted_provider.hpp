#pragma once
// Provider selection pointed at the scripted model server, for tests that run
// the real provider and HTTP client end to end.
//
//   ModelServer server;  (started, ok())
//   std::optional<ScriptedProviderEnv> env;
//   env.emplace(dir, server, "sk-test-key");
//   ... recorded_chat_requests(server) ...
//   ... the next call_api_with_retries() builds an OpenAI-compatible provider for it ...

#include <list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/model_server.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

// Clears every variable that would choose another service or change the
// request (other services' keys and URLs, extra headers, timeouts), keeps the
// home folder, data folder and global configuration inside dir, and selects an
// OpenAI-compatible provider at server with key and "mock-model". Everything
// is put back when the object goes.
class ScriptedProviderEnv {
  public:
    ScriptedProviderEnv(const TempDir &dir, const ModelServer &server, const std::string &key) {
        for (const char *name : {"ANTHROPIC_API_KEY", "DEEPSEEK_API_KEY", "MOONSHOT_API_KEY", "ZAI_API_KEY_CODING_PLAN",
                                 "MINIMAX_CODING_PLAN_API_KEY", "ANTHROPIC_API_URL", "ANTHROPIC_BASE_URL",
                                 "VORNIX_LLM_PROVIDER", "VORNIX_USE_BEDROCK", "OPENAI_AUTH_HEADER",
                                 "OPENAI_EXTRA_HEADERS", "ANTHROPIC_MODEL", "VORNIX_HTTP_TIMEOUT_MS"})
            vars_.emplace_back(name, nullptr);
        vars_.emplace_back("HOME", dir.path());
        vars_.emplace_back("VORNIX_DATA_DIR", dir.file("data"));
        vars_.emplace_back("VORNIX_GLOBAL_CONFIG_PATH", dir.file("none.json"));
        vars_.emplace_back("VORNIX_PROVIDER_TYPE", "openai");
        vars_.emplace_back("OPENAI_API_KEY", key);
        vars_.emplace_back("OPENAI_API_BASE", server.base_url());
        vars_.emplace_back("OPENAI_MODEL", "mock-model");
    }
    ~ScriptedProviderEnv() {
        // Newest first: each variable ends with its value from before.
        while (!vars_.empty())
            vars_.pop_back();
    }
    ScriptedProviderEnv(const ScriptedProviderEnv &) = delete;
    ScriptedProviderEnv &operator=(const ScriptedProviderEnv &) = delete;

  private:
    std::list<ScopedEnv> vars_;  // a list: adding one must not move (and so restore) the others
};

// The JSON bodies of the requests the server recorded, oldest first.
inline std::vector<nlohmann::ordered_json> recorded_chat_requests(ModelServer &server) {
    std::vector<nlohmann::ordered_json> out;
    if (std::optional<nlohmann::ordered_json> all = server.requests())
        for (const nlohmann::ordered_json &r : *all)
            if (r.contains("json"))
                out.push_back(r["json"]);
    return out;
}
