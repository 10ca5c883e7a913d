// Services that systemd manages: an entry whose "SystemdUnit" names a unit
// is started and stopped through systemctl while systemd runs, so that the
// service never runs outside its unit.
#pragma once

#include <string>

struct reg_key_s;
typedef struct reg_key_s reg_key_t;

// The unit of the entry when it names one and systemd runs (the directory
// /run/systemd/system exists; TARVEX_SYSTEMD_RUN_DIR names another for tests).
bool service_systemd_unit(const reg_key_t* key, std::string* unit);

// Runs "systemctl <verb> --no-block <unit>" (TARVEX_SYSTEMCTL names another
// program for tests), never through a shell.  REG_OK, or REG_ERR_IO with
// errno set when it cannot run or fails.
int service_systemctl(const char* verb, const std::string& unit);
