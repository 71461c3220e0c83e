#pragma once
// Creating the provider a session talks to: lazily for the first model call
// (from the environment and the configuration files), from one configuration
// entry (a provider switch, a probe), and switching a running session to
// another entry. Which entry and which key come from provider_config_loader.
// The merged configuration holds no provider settings of an untrusted
// project's own file, and an entry read from that file alone is refused, so
// such a project never chooses where a request goes.

#include <memory>
#include <string>

#include "core/config.hpp"
#include "providers/provider.hpp"

struct ConversationState;

struct ProviderInitResult {
    std::unique_ptr<Provider> provider;
    std::string api_url;        // the endpoint the provider talks to
    std::string model;          // the model actually used
    std::string error_message;  // set on failure
};

// Chooses and creates the provider for the first model call (hints: the
// state's model and key, either may be nullptr); 0, or -1 with
// result->error_message set.
int provider_init(const char *model_hint, const char *key_hint, ProviderInitResult *result);
// Creates a provider from one configuration entry (provider switch, probe);
// 0, or -1 with result->error_message set.
int provider_init_from_config(const char *key, const ProviderEntry *entry, ProviderInitResult *result);

// Creates a provider for the entry and installs it in the state (provider and
// api_url); 0, or -1 with *err (may be nullptr) set, the state left as it was.
int provider_switch_for_entry(ConversationState *state, const char *key, const ProviderEntry &entry,
                              std::string *err);
