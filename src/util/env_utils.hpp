#pragma once
// Reading settings from the environment.

// 1 for exactly "1", or "true"/"yes" in any letter case; 0 otherwise (nullptr too).
int env_is_truthy(const char *value);

// The integer value of the variable, or default_value when it is unset or empty.
// A value that is not a whole base-10 number from 0 to 2147483647 is reported
// (log, and once per variable on stderr) and default_value is returned.
int get_env_int_retry(const char *name, int default_value);

// The variable's value when it is set and not empty, else nullptr.
const char *env_nonempty(const char *name);
