#pragma once

#include <memory>
// The scripted model server (tests/support/model_server.py) as a real child
// process on 127.0.0.1, owned by one object: the constructor starts it and
// learns its port, the destructor stops and reaps it. The script format, the
// faults and the control API are described at the top of model_server.py.
//
//   ModelServer server;
//   ASSERT_TRUE(server.ok()) << server.error();
//   ASSERT_EQ(server.load_script(Json::array({{{"text", "Hello"}}})), 0) << server.error();
//   ... point the client at server.base_url() ...
//   std::optional<Json> reqs = server.requests();
//
// Tests that need it skip when python3 is missing:
//   if (ModelServer::python3_path().empty()) GTEST_SKIP() << "python3 not found on PATH";

#include <optional>
#include <string>
#include <sys/types.h>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

// Test executables know the source tree; elsewhere the server script is
// found next to model_server.cpp.
#ifdef VORNIX_SOURCE_DIR
#define MODEL_SERVER_SOURCE_DIR VORNIX_SOURCE_DIR
#else
#define MODEL_SERVER_SOURCE_DIR ""
#endif

class ModelServer {
  public:
    // Starts the server; ok() tells whether it runs, error() why not.
    // VORNIX_MODEL_SERVER_VERBOSE=1 makes it log each request to stderr.
    explicit ModelServer(const std::string &source_dir = MODEL_SERVER_SOURCE_DIR);
    // Asks the server to stop, kills it when it does not within 3 s, and reaps it.
    ~ModelServer();
    ModelServer(const ModelServer &) = delete;
    ModelServer &operator=(const ModelServer &) = delete;

    bool ok() const { return pid_ > 0 && port_ > 0; }
    const std::string &error() const { return error_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // "http://127.0.0.1:PORT/v1": what a provider takes as its base URL.
    std::string base_url() const;
    // "http://127.0.0.1:PORT", for paths outside /v1.
    std::string root_url() const;
    // base_url() + "/chat/completions".
    std::string chat_url() const;

    // Replaces the queued turns: 0, or -1 with error() saying why (a bad
    // script is refused by the server with the offending key named).
    int load_script(const Json &script);
    int load_script_text(const std::string &json_text);
    // Forgets turns, recorded requests and the model list: 0 or -1.
    int reset();
    // Every recorded request (method, path, headers, body, json), or nullopt.
    std::optional<Json> requests();
    // Turns still queued, or -1 when the server cannot be asked.
    int remaining_turns();

    // Stops and reaps the server (the destructor does the same): its exit
    // status, or -1 when it had to be killed or was not running.
    int stop();

    // Absolute path of python3 on PATH, or "" when there is none.
    static std::string python3_path();

  private:
    int control(const char *method, const std::string &path, const std::string &body, std::string *reply);

    pid_t pid_ = -1;
    int port_ = 0;
    int stdin_fd_ = -1;  // the server stops when this closes, even if we die first
    std::string error_;
};

// Starts the scripted model server into ptr (a std::unique_ptr<ModelServer>)
// from a fixture's SetUp or a test body: the test is skipped, with the reason,
// when python3 is missing, and fails when python3 is there but the server did
// not start. Every fixture that talks to a model goes through this one place.
#define MODEL_SERVER_START_OR_SKIP(ptr)                                                               \
    do {                                                                                              \
        if (ModelServer::python3_path().empty())                                                      \
            GTEST_SKIP() << "python3 not found on PATH (the scripted model server needs it)";         \
        (ptr) = std::make_unique<ModelServer>();                                                      \
        ASSERT_TRUE((ptr)->ok()) << (ptr)->error();                                                   \
    } while (0)
