#pragma once
// Short builders for the blocks and messages of a conversation, so a test can
// write a whole message list in a few readable lines.

#include <string>
#include <utility>
#include <vector>

#include "core/conversation_state.hpp"

namespace conversation_builders {

inline InternalContent text(const std::string &t, const std::string &reasoning = "") {
    InternalContent b;
    b.type = CONTENT_TEXT;
    b.text = t;
    b.reasoning_content = reasoning;
    return b;
}

inline InternalContent call(const std::string &id, const std::string &name = "Read",
                            Json input = Json{{"path", "a.txt"}}, const std::string &reasoning = "") {
    InternalContent b;
    b.type = CONTENT_TOOL_CALL;
    b.tool_id = id;
    b.tool_name = name;
    b.tool_input = std::move(input);
    b.reasoning_content = reasoning;
    return b;
}

inline InternalContent result(const std::string &id, Json value = Json{{"content", "ok"}},
                              const std::string &name = "Read") {
    InternalContent b;
    b.type = CONTENT_TOOL_RESULT;
    b.tool_id = id;
    b.tool_name = name;
    b.tool_result = std::move(value);
    return b;
}

// An image block; an empty tool id is one the user attached.
inline InternalContent image(const std::string &tool_id = "") {
    InternalContent b;
    b.type = CONTENT_IMAGE;
    b.tool_id = tool_id;
    b.mime_type = "image/png";
    b.base64_data = "iVBORw0KGgo=";
    return b;
}

inline InternalMessage msg(MessageRole role, std::vector<InternalContent> blocks) {
    InternalMessage m;
    m.role = role;
    m.contents = std::move(blocks);
    return m;
}

}  // namespace conversation_builders
