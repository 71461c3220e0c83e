#pragma once
// Changing the settings file from a running session: the /config command,
// adding, editing and deleting provider entries, and switching the session to
// another provider entry. Each change is written to the file and applied to
// the session: its provider, the tool catalogue's disabled list, compaction.

#include <string>

#include "core/config.hpp"

struct ConversationState;

// Points the session at the entry named key in the merged configuration: the
// old provider is released, the model becomes the entry's (or "gpt-4"), and a
// new provider is created for the entry. 0, or -1 (the state is then left
// without a provider and gets one on its next call).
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
