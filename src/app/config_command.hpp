#pragma once
// Changing the settings file from a running session: the /config command,
// adding, editing and deleting provider entries, and switching the session to
// another provider entry.
//
// The pieces these operations reach in higher layers (the provider factory,
// the status line, the tool catalogue, compaction, the thinking indicator) are
// registered as hooks by those layers at start-up; without a hook the file is
// still written and that part of the session is left as it is.

#include <string>

#include "core/config.hpp"

struct ConversationState;

// Creates a provider for the entry and installs it in the state (provider and
// api_url); 0, or -1 with *err set when it could not.
using ConfigProviderSwitchFn = int (*)(ConversationState *state, const char *key, const ProviderEntry &entry,
                                       std::string *err);
// Shows a text on the interface's status line; called only when state->tui is set.
using ConfigStatusFn = void (*)(ConversationState *state, const char *text);
// Publishes the disabled-tool list process-wide; nullptr means none.
using ConfigDisabledToolsFn = void (*)(const char *list);
// Applies a thinking style (0 wave, 1 pacman) to the interface.
using ConfigThinkingStyleFn = void (*)(ConversationState *state, int style);
// Makes sure the state has compaction settings, with enabled and the threshold
// percentage given; 0, or -1 when they could not be allocated.
using ConfigCompactionFn = int (*)(ConversationState *state, int enabled, int threshold_percent);

void config_set_provider_switch_hook(ConfigProviderSwitchFn fn);
void config_set_status_hook(ConfigStatusFn fn);
void config_set_disabled_tools_hook(ConfigDisabledToolsFn fn);
void config_set_thinking_style_hook(ConfigThinkingStyleFn fn);
void config_set_compaction_hook(ConfigCompactionFn fn);

// Points the session at the entry named key in the merged configuration: the
// old provider is released, the model becomes the entry's (or "gpt-4"), and a
// new provider is created through the switch hook. 0, or -1 (the state is then
// left without a provider and gets one on its next call).
int switch_provider_for_session(ConversationState *state, const char *key);

// Adds or replaces the entry in the current scope's file, optionally making it
// active and switching the session to it. *status (may be nullptr) gets the
// message for the user. 0 or -1.
int config_upsert_provider(ConversationState *state, const char *key, const ProviderEntry *settings,
                           int make_active, std::string *status);

// Deletes the entry from the current scope's file; 0 or -1 with *status set.
int config_delete_provider(ConversationState *state, const char *key, std::string *status);

// Applies one /config setting ("scope", "llm_provider"/"provider", "streaming",
// "auto_compact"/"autocompact", "compaction_threshold"/"compaction_threshold_percent",
// "thinking_style", "disabled_tools"); 0 or -1, *status says what happened.
int config_apply_setting(ConversationState *state, const char *setting, const char *value, std::string *status);

// The /config command: help on stdout, results on stdout, errors on stderr.
int cmd_config(ConversationState *state, const char *args);
