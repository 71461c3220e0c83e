/*
 * Applies /config settings and provider-entry edits to both the settings file and the running
 * session. A change loads the current scope's file with config_load_current, edits one field,
 * writes it back with config_save_current and mirrors the field into the live state: streaming
 * flag, disabled tools, compaction settings or provider. Lookups of a provider to switch to read
 * the merged configuration from config_load, while edits only ever write the current scope's file.
 * Every outcome is a 0 or -1 return plus a message in an optional status string; cmd_config splits
 * the raw command text into setting and value and prints that message.
 */
#include "app/config_command.hpp"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "agent/compaction.hpp"
#include "core/conversation_state.hpp"
#include "providers/provider_config_loader.hpp"
#include "providers/provider_factory.hpp"
#include "tools/tool_definitions.hpp"
#include "util/logger.hpp"
#include "util/output_utils.hpp"

namespace {

// Puts a result in the caller's buffer. The interface's status line is not
// told: the settings command does not reach the screen.
void report(std::string *status, const std::string &text) {
    // A null status drops the message; the caller still has the 0 or -1 return to act on.
    if (status)
        *status = text;
}

// A save failure message with the reason the store gave, when there is one.
std::string with_reason(std::string text) {
    // The store's last failure reason, appended as ": why" so the user sees both what failed and
    // the cause the store reported.
    const std::string &why = config_last_error();
    if (!why.empty())
        text += ": " + why;
    return text;
}

// 1 on, 0 off, -1 neither.
int parse_on_off(const char *v) {
    // The exact digits are checked first, then the words case-insensitively, so "ON" and "Enabled"
    // count as on; "2", "y" or an empty value give -1.
    if (std::strcmp(v, "1") == 0)
        return 1;
    if (std::strcmp(v, "0") == 0)
        return 0;
    for (const char *on : {"true", "yes", "on", "enable", "enabled"})
        if (strcasecmp(v, on) == 0)
            return 1;
    for (const char *off : {"false", "no", "off", "disable", "disabled"})
        if (strcasecmp(v, off) == 0)
            return 0;
    return -1;
}

// A plain decimal number from 1 to 100, else -1.
int parse_percent(const char *v) {
    // At most three digits keeps the running value under 1000, so it cannot overflow: "075" gives
    // 75 and "100" gives 100, while "0", "101", "+5" and "1000" all give -1.
    std::size_t n = std::strlen(v);
    if (n == 0 || n > 3)
        return -1;
    int value = 0;
    for (std::size_t i = 0; i < n; i++) {
        if (v[i] < '0' || v[i] > '9')
            return -1;
        value = value * 10 + (v[i] - '0');
    }
    return (value >= 1 && value <= 100) ? value : -1;
}

int compaction_update(ConversationState *state, int enabled, int threshold) {
    // A nonzero result from compaction_ensure_config is logged here and turned into -1; the
    // callers then report it and skip the save.
    if (compaction_ensure_config(state, enabled, threshold) != 0) {
        LOG_ERROR("[Config] Failed to allocate compaction config");
        return -1;
    }
    return 0;
}

// The common last step of a setting change: write the current scope's file and say so.
int save_and_report(ConversationState *state, const AppConfig &cfg, const std::string &success,
                    const char *failure, std::string *status) {
    // A caller-supplied failure text replaces the default one, which names the file of the scope
    // in use at save time.
    if (config_save_current(cfg) != 0) {
        std::string text = failure ? std::string(failure)
                                   : "Failed to save configuration to " + config_describe_target(config_scope_get());
        report(status, with_reason(text));
        return -1;
    }
    report(status, success);
    return 0;
}

// "default" in any case selects CONFIG_SCOPE_DEFAULT; any other word must map to a different
// scope, so an unknown word, which maps to the default, is refused. Only where later saves go
// changes; nothing is written here.
int apply_scope(ConversationState *state, const char *value, std::string *status) {
    int scope = CONFIG_SCOPE_DEFAULT;
    if (strcasecmp(value, "default") != 0) {
        scope = config_scope_from_string(value);
        if (scope == CONFIG_SCOPE_DEFAULT) {
            report(status, "Scope must be global or local");
            return -1;
        }
    }
    config_scope_set(scope);
    report(status, "Config scope: " + config_describe_target(scope));
    return 0;
}

// The name may come from any scope's file, yet active_provider is written only to the current
// scope's file. The save happens before the session switch, so a failed switch still leaves the
// file naming the new provider, as the message says.
int apply_provider(ConversationState *state, const char *value, std::string *status) {
    AppConfig merged;
    config_load(&merged);
    if (!config_find_provider(&merged, value)) {
        report(status, "Provider not found");
        return -1;
    }
    AppConfig cfg;
    config_load_current(&cfg);
    cfg.active_provider = value;
    if (config_save_current(cfg) != 0) {
        report(status, with_reason("Failed to save provider configuration"));
        return -1;
    }
    if (switch_provider_for_session(state, value) != 0) {
        report(status, "Saved provider, but session switch failed");
        return -1;
    }
    report(status, string_printf("Provider: %s", value));
    return 0;
}

}  // namespace

// Reads the merged configuration, so an entry from either scope can be used. When the entry has no
// model, the session's model becomes "gpt-4".
int switch_provider_for_session(ConversationState *state, const char *key) {
    if (!state || !key || !*key) {
        LOG_ERROR("[Config] Invalid arguments for switch_provider_for_session");
        return -1;
    }
    AppConfig cfg;
    config_load(&cfg);
    const ProviderEntry *entry = config_find_provider(&cfg, key);
    if (!entry) {
        LOG_ERROR("[Config] Provider '%s' not found in configuration", key);
        return -1;
    }
    // The old provider and URL are dropped before the new one is built, so a failed switch leaves
    // the state with no provider rather than the old provider paired with the new model.
    state->provider.reset();
    state->api_url.clear();
    state->model = entry->model.empty() ? "gpt-4" : entry->model;

    std::string err;
    if (provider_switch_for_entry(state, key, *entry, &err) != 0) {
        LOG_ERROR("[Config] Failed to initialize provider '%s': %s", key, err.empty() ? "unknown error" : err.c_str());
        return -1;
    }
    return 0;
}

// The scope is resolved once, so the saved file, the messages and the trust decision all refer to
// the same scope.
int config_upsert_provider(ConversationState *state, const char *key, const ProviderEntry *settings,
                           int make_active, std::string *status) {
    if (!state || !key || !settings) {
        report(status, "Invalid provider configuration");
        return -1;
    }
    if (config_provider_key_valid(key) != 0) {
        report(status, "Provider name must be a single word under 64 characters");
        return -1;
    }
    const int scope = config_scope_resolve(config_scope_get());
    const char *scope_name = config_scope_to_string(scope);
    AppConfig cfg;
    config_load_current(&cfg);
    // Decides whether the message says "Updated" or "Added".
    const bool existed = config_find_provider(&cfg, key) != nullptr;
    if (config_set_provider(&cfg, key, *settings) != 0) {
        report(status, "Too many providers (raise CONFIG_MAX_PROVIDERS)");
        return -1;
    }
    if (make_active)
        cfg.active_provider = key;
    if (config_save_current(cfg) != 0) {
        report(status, with_reason(string_printf("Failed to save provider to %s config", scope_name)));
        return -1;
    }
    // The user wrote this provider into the project's file from here, so the
    // endpoint it names is the user's choice: trust the project, or its key
    // stays unusable there.
    if (scope == CONFIG_SCOPE_LOCAL && config_trust_current_project() != 0)
        LOG_WARN("[Config] Saved provider '%s' but could not trust this project", key);
    const char *verb = existed ? "Updated" : "Added";
    // This also covers make_active being 0 while the file already names key as active: the session
    // is then switched again and picks up the edited settings.
    if (cfg.active_provider != key) {
        report(status, string_printf("%s provider '%s' in %s config", verb, key, scope_name));
        return 0;
    }
    // A failed switch still returns 0, because the file was written; the message tells the user
    // what is still missing.
    if (switch_provider_for_session(state, key) == 0)
        report(status, string_printf("%s and activated provider '%s' (%s)", verb, key, scope_name));
    else
        report(status,
               string_printf("%s provider '%s' in %s config (set its model/API key to use it now)", verb, key,
                             scope_name));
    return 0;
}

// Only the current scope's file is searched. When the key is absent there, the other scope is
// checked just to tell the user where the entry lives, and -1 is returned either way. Deleting the
// active entry leaves the session's provider in place.
int config_delete_provider(ConversationState *state, const char *key, std::string *status) {
    if (!key || !*key) {
        report(status, "Invalid provider name");
        return -1;
    }
    const int scope = config_scope_resolve(config_scope_get());
    const char *scope_name = config_scope_to_string(scope);
    AppConfig cfg;
    config_load_current(&cfg);
    if (config_find_provider(&cfg, key)) {
        const bool was_active = cfg.active_provider == key;
        if (config_remove_provider(&cfg, key) != 0) {
            report(status, "Failed to remove provider");
            return -1;
        }
        if (config_save_current(cfg) != 0) {
            report(status, with_reason(string_printf("Failed to save provider to %s config", scope_name)));
            return -1;
        }
        report(status,
               string_printf("Deleted provider '%s' from %s config%s", key, scope_name,
                             was_active ? " (session keeps the current provider until restart)" : ""));
        return 0;
    }
    // LOCAL looks in GLOBAL; any other resolved scope looks in LOCAL.
    const int other = scope == CONFIG_SCOPE_LOCAL ? CONFIG_SCOPE_GLOBAL : CONFIG_SCOPE_LOCAL;
    AppConfig other_cfg;
    config_load_scoped(&other_cfg, other);
    if (config_find_provider(&other_cfg, key))
        report(status,
               string_printf("Provider '%s' is in the %s config, not the %s one", key, config_scope_to_string(other),
                             scope_name));
    else
        report(status, string_printf("Provider '%s' not found", key));
    return -1;
}

// Scope and provider come first because they do their own loading and saving. The other settings
// change the session before saving, so a failed save leaves the session changed but the file as it
// was.
int config_apply_setting(ConversationState *state, const char *setting, const char *value, std::string *status) {
    if (!state || !setting || !value) {
        report(status, "Invalid setting");
        return -1;
    }
    if (std::strcmp(setting, "scope") == 0)
        return apply_scope(state, value, status);
    if (std::strcmp(setting, "llm_provider") == 0 || std::strcmp(setting, "provider") == 0)
        return apply_provider(state, value, status);

    AppConfig cfg;
    config_load_current(&cfg);

    if (std::strcmp(setting, "streaming") == 0) {
        int on = parse_on_off(value);
        if (on < 0) {
            report(status, "Streaming expects on/off");
            return -1;
        }
        cfg.streaming_enabled = on;
        state->streaming_enabled = on;
        return save_and_report(state, cfg, on ? "Streaming enabled" : "Streaming disabled", nullptr, status);
    }
    if (std::strcmp(setting, "auto_compact") == 0 || std::strcmp(setting, "autocompact") == 0) {
        int on = parse_on_off(value);
        if (on < 0) {
            report(status, "Auto-compaction expects on/off");
            return -1;
        }
        cfg.auto_compact_enabled = on;
        // The threshold comes from the file, not from the session, so turning compaction on keeps
        // the saved percentage.
        if (compaction_update(state, on, cfg.compaction_threshold_percent) != 0) {
            report(status, "Failed to allocate compaction config");
            return -1;
        }
        return save_and_report(state, cfg, on ? "Auto-compaction enabled" : "Auto-compaction disabled", nullptr,
                               status);
    }
    if (std::strcmp(setting, "compaction_threshold") == 0 ||
        std::strcmp(setting, "compaction_threshold_percent") == 0) {
        int percent = parse_percent(value);
        if (percent < 0) {
            report(status, "Compaction threshold must be 1-100");
            return -1;
        }
        cfg.compaction_threshold_percent = percent;
        // Likewise the on/off switch comes from the file, so setting a threshold does not turn
        // compaction on.
        if (compaction_update(state, cfg.auto_compact_enabled, percent) != 0) {
            report(status, "Failed to allocate compaction config");
            return -1;
        }
        return save_and_report(state, cfg, string_printf("Compaction threshold: %d%%", percent), nullptr, status);
    }
    if (std::strcmp(setting, "thinking_style") == 0) {
        // Matched case-sensitively; the stored number is 0 for wave and 1 for pacman.
        int style = -1;
        if (std::strcmp(value, "wave") == 0)
            style = 0;
        else if (std::strcmp(value, "pacman") == 0)
            style = 1;
        if (style < 0) {
            report(status, "Thinking style must be wave or pacman");
            return -1;
        }
        cfg.thinking_style = style;
        return save_and_report(state, cfg, string_printf("Thinking style: %s", value), nullptr, status);
    }
    if (std::strcmp(setting, "disabled_tools") == 0) {
        std::size_t len = std::strlen(value);
        // The length is checked before anything changes, so an oversized list touches neither the
        // file, the session nor the tool catalogue.
        const std::size_t limit = CONFIG_DISABLED_TOOLS_SIZE - 1;
        if (len > limit) {
            report(status,
                   string_printf("Disabled tools list is %zu bytes; the limit is %zu. Shorten it and retry - "
                                 "nothing was saved.",
                                 len, limit));
            return -1;
        }
        cfg.disabled_tools = value;
        state->disabled_tools = value;
        // An empty value clears the runtime list by passing nullptr instead of an empty string.
        set_runtime_disabled_tools(len > 0 ? value : nullptr);
        return save_and_report(state, cfg, len > 0 ? "Disabled tools updated" : "Disabled tools cleared",
                               "Failed to save disabled tools", status);
    }
    report(status, "Unknown setting");
    return -1;
}

// Takes the text after the command word: the first blank-separated word is the setting and the
// rest of the line is the value.
int cmd_config(ConversationState *state, const char *args) {
    if (!state) {
        std::fprintf(stderr, "Error: No conversation state available\n");
        return -1;
    }
    auto print_help = [] {
        std::printf("Usage: /config <setting> <value>\n");
        std::printf("Writes to: %s\n", config_describe_target(config_scope_get()).c_str());
        std::printf("Available settings:\n");
        std::printf("  scope <global|local>\n");
        std::printf("  llm_provider <name>\n");
        std::printf("  auto_compact <on|off>\n");
        std::printf("  compaction_threshold <1-100>\n");
        std::printf("  streaming <on|off>\n");
        std::printf("  thinking_style <wave|pacman>\n");
        std::printf("  disabled_tools <comma-separated tool names>\n");
        std::printf("\nUse /provider to add, edit or delete providers.\n");
        std::fflush(stdout);
    };
    auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    const char *p = args ? args : "";
    while (is_blank(*p))
        p++;
    if (*p == '\0') {
        print_help();
        return 0;
    }
    const char *start = p;
    while (*p && !is_blank(*p))
        p++;
    // Names longer than 63 characters are cut to 63 before matching.
    std::string setting(start, static_cast<std::size_t>(p - start));
    if (setting.size() > 63)
        setting.resize(63);
    while (is_blank(*p))
        p++;
    // The value keeps its inner spaces: "disabled_tools Bash, Read  " gives the setting
    // "disabled_tools" and the value "Bash, Read" once trailing blanks and line ends are trimmed.
    std::string value = p;
    while (!value.empty() && (is_blank(value.back()) || value.back() == '\n' || value.back() == '\r'))
        value.pop_back();
    // A setting without a value prints help and returns -1, while empty arguments print help and
    // return 0.
    if (value.empty()) {
        print_help();
        return -1;
    }
    std::string status;
    if (config_apply_setting(state, setting.c_str(), value.c_str(), &status) != 0) {
        // An empty status falls back to a generic message, so the error line is never blank.
        std::fprintf(stderr, "Error: %s\n", status.empty() ? "configuration update failed" : status.c_str());
        return -1;
    }
    std::printf("%s\n", status.c_str());
    std::fflush(stdout);
    return 0;
}
