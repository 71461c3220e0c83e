#!/usr/bin/env python3
"""Scripted model server for Vornix's tests.

Stands in for the model services Vornix talks to, so tests exercise the real
HTTP client, stream parser and providers against replies whose shape and
faults the test chooses. Python standard library only.

Usage:
    model_server.py [--port N] [--script FILE] [--verbose] [--watch-stdin]

The first line on standard output is "PORT <n>" (the port actually bound,
useful with the default --port 0). Only 127.0.0.1 is listened on. SIGTERM or
SIGINT stop the server cleanly; with --watch-stdin it also stops when its
standard input reaches end of file, so a test process that dies without
cleaning up does not leave a server behind.

Control API (never recorded, never consumes a turn):
    POST /__control/script    body: a script (below); replaces the queued turns
    GET  /__control/requests  JSON array of every recorded request
    GET  /__control/status    {"remaining": turns left, "served": n, "requests": n}
    POST /__control/reset     forgets turns, recorded requests and the model list

Script: either a JSON array of turns, or an object
    {"turns": [turn, ...], "models": ["id", {"id": ..., ...}, ...]}
"models" (strings or whole model objects) is what GET .../models lists; a
script without it keeps the current list.

Turn (every key optional; unknown keys are rejected so typos fail loudly):
    text            assistant text
    reasoning       reasoning text ("reasoning_content" in chat completions)
    tool_calls      [{"id": "call_1", "name": "Read", "arguments": "<raw text>"}]
                    arguments are sent exactly as given, so they may be broken
                    JSON; a non-string value is sent as its compact JSON text
    usage           usage object, sent verbatim. Default: prompt_tokens =
                    request body bytes / 4, completion_tokens = reply
                    characters / 4 (each at least 1), total = their sum
    finish_reason   default "tool_calls" when there are tool calls, else "stop"
    model           model named in the reply (default: the request's "model")
    chunk_chars     characters per streamed delta (default 5)
    usage_in_stream true/false: force or suppress the streamed usage chunk
    headers         extra response headers {"name": "value"}
    repeat          serve this turn N times (default 1)
    fault           see below

Fault (every key optional), applied in this order:
    delay_ms            wait before anything is sent
    context_overflow    true, or {"limit": 128000, "used": 130000}: a 400 with
                        the service's context-length message and code
                        "context_length_exceeded"
    raw_body            send exactly this text, with "status" (default 200) and
                        "content_type" (default application/json, or
                        text/event-stream when the request asked for a stream)
    status              an error reply with this status; "body" (an object is
                        sent as JSON, a string verbatim with "content_type"),
                        default an OpenAI-style {"error": {"message", "type",
                        "code"}}; "retry_after" becomes a Retry-After header
    otherwise a normal reply, modified by:
    oversized_bytes     the reply is exactly N bytes (when N is at least the
                        size of the smallest well-formed reply), produced
                        piecewise; a stream is made of content deltas
    stall_ms            send the headers and the first stream event (for a
                        plain reply: only the headers), wait, then go on
    close_after_chunks  stream N events, then close the socket without ending
                        the chunked body; a plain reply sends N bytes of body
    no_done             the stream ends cleanly but without "data: [DONE]"
    ignore_stream       true: a request asking for a stream gets the plain
                        JSON reply, as from a service that ignores the flag

Streams (chat completions with "stream": true) are sent with chunked transfer
encoding like the real services: the role first, then reasoning_content
deltas, content deltas, tool-call fragments by index (id, type and name in the
first fragment of each call, the arguments spread over the following ones),
a chunk with finish_reason, the usage chunk, and "data: [DONE]". Like OpenAI,
the usage chunk ("choices": [] and "usage") is sent only when the request has
"stream_options": {"include_usage": true}; earlier chunks then carry
"usage": null. "usage_in_stream" overrides this per turn.

When no turn is left, a turn-consuming request gets a 500 whose message says
the script is exhausted, so a test with too few turns fails loudly.

Adding a wire protocol (Anthropic Messages, OpenAI Responses, Bedrock
Converse) is one new class with the methods of OpenAIChat and one row in
ROUTES; turns and faults are protocol-neutral.
"""

import argparse
import json
import os
import signal
import socket
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

STOP = threading.Event()
VERBOSE = False

TURN_KEYS = {"text", "reasoning", "tool_calls", "usage", "finish_reason", "model", "chunk_chars",
             "usage_in_stream", "headers", "repeat", "fault"}
FAULT_KEYS = {"status", "retry_after", "body", "content_type", "close_after_chunks", "stall_ms",
              "oversized_bytes", "context_overflow", "no_done", "raw_body", "delay_ms", "ignore_stream"}
TOOL_CALL_KEYS = {"id", "name", "arguments"}
DEFAULT_MODELS = [{"id": "mock-model", "object": "model", "created": 1700000000, "owned_by": "vornix-tests"}]


def log(fmt, *args):
    if VERBOSE:
        sys.stderr.write("model_server: " + (fmt % args if args else fmt) + "\n")
        sys.stderr.flush()


def encode_json(obj):
    # Lone surrogates pass through as the bytes they stand for, so a script
    # can put invalid UTF-8 on the wire on purpose.
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode("utf-8", "surrogatepass")


def encode_text(text):
    return text.encode("utf-8", "surrogatepass")


# ---------------------------------------------------------------------------
# Script


class ScriptError(Exception):
    pass


def _check_int(value, where, minimum=0):
    if isinstance(value, bool) or not isinstance(value, int) or value < minimum:
        raise ScriptError("%s must be an integer >= %d" % (where, minimum))


def _check_type(value, types, where, what):
    if not isinstance(value, types):
        raise ScriptError("%s must be %s" % (where, what))


def validate_turn(turn, where):
    _check_type(turn, dict, where, "an object")
    unknown = sorted(set(turn) - TURN_KEYS)
    if unknown:
        raise ScriptError("%s has unknown keys: %s" % (where, ", ".join(unknown)))
    for key in ("text", "reasoning", "finish_reason", "model"):
        if key in turn:
            _check_type(turn[key], str, "%s.%s" % (where, key), "a string")
    if "usage" in turn:
        _check_type(turn["usage"], dict, where + ".usage", "an object")
    if "headers" in turn:
        _check_type(turn["headers"], dict, where + ".headers", "an object")
        for name, value in turn["headers"].items():
            _check_type(value, str, "%s.headers.%s" % (where, name), "a string")
    if "usage_in_stream" in turn:
        _check_type(turn["usage_in_stream"], bool, where + ".usage_in_stream", "true or false")
    if "repeat" in turn:
        _check_int(turn["repeat"], where + ".repeat", 1)
    if "chunk_chars" in turn:
        _check_int(turn["chunk_chars"], where + ".chunk_chars", 1)
    if "tool_calls" in turn:
        _check_type(turn["tool_calls"], list, where + ".tool_calls", "an array")
    for i, call in enumerate(turn.get("tool_calls", [])):
        cw = "%s.tool_calls[%d]" % (where, i)
        _check_type(call, dict, cw, "an object")
        unknown = sorted(set(call) - TOOL_CALL_KEYS)
        if unknown:
            raise ScriptError("%s has unknown keys: %s" % (cw, ", ".join(unknown)))
        for key in ("id", "name"):
            if key in call:
                _check_type(call[key], str, "%s.%s" % (cw, key), "a string")
    if "fault" in turn:
        validate_fault(turn["fault"], where + ".fault")


def validate_fault(fault, where):
    _check_type(fault, dict, where, "an object")
    unknown = sorted(set(fault) - FAULT_KEYS)
    if unknown:
        raise ScriptError("%s has unknown keys: %s" % (where, ", ".join(unknown)))
    if "status" in fault:
        _check_int(fault["status"], where + ".status", 100)
    for key in ("close_after_chunks", "stall_ms", "oversized_bytes", "delay_ms"):
        if key in fault:
            _check_int(fault[key], "%s.%s" % (where, key))
    for key in ("raw_body", "content_type"):
        if key in fault:
            _check_type(fault[key], str, "%s.%s" % (where, key), "a string")
    if "retry_after" in fault:
        _check_type(fault["retry_after"], (str, int, float), where + ".retry_after", "a string or number")
    if "body" in fault:
        _check_type(fault["body"], (dict, list, str), where + ".body", "an object, array or string")
    if "context_overflow" in fault:
        _check_type(fault["context_overflow"], (bool, dict), where + ".context_overflow", "true or an object")
    if "ignore_stream" in fault:
        _check_type(fault["ignore_stream"], bool, where + ".ignore_stream", "true or false")


def parse_script(doc):
    """Returns (turns, models or None); raises ScriptError."""
    models = None
    if isinstance(doc, dict):
        unknown = sorted(set(doc) - {"turns", "models"})
        if unknown:
            raise ScriptError("script has unknown keys: %s" % ", ".join(unknown))
        turns = doc.get("turns", [])
        if "models" in doc:
            _check_type(doc["models"], list, "script.models", "an array")
            models = []
            for i, m in enumerate(doc["models"]):
                if isinstance(m, str):
                    models.append({"id": m, "object": "model", "created": 1700000000, "owned_by": "vornix-tests"})
                elif isinstance(m, dict) and isinstance(m.get("id"), str):
                    models.append(m)
                else:
                    raise ScriptError("script.models[%d] must be a string or an object with a string id" % i)
    elif isinstance(doc, list):
        turns = doc
    else:
        raise ScriptError("script must be an array of turns or an object with \"turns\"")
    _check_type(turns, list, "script.turns", "an array")
    for i, turn in enumerate(turns):
        validate_turn(turn, "turn[%d]" % i)
    return turns, models


class State:
    """Everything the handler threads share, behind one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.queue = []  # [turn, times left], served from the front
        self.served = 0
        self.requests = []
        self.models = list(DEFAULT_MODELS)

    def load(self, turns, models):
        with self.lock:
            self.queue = [[t, t.get("repeat", 1)] for t in turns]
            if models is not None:
                self.models = models

    def reset(self):
        with self.lock:
            self.queue = []
            self.served = 0
            self.requests = []
            self.models = list(DEFAULT_MODELS)

    def next_turn(self):
        with self.lock:
            if not self.queue:
                return None
            entry = self.queue[0]
            entry[1] -= 1
            if entry[1] <= 0:
                self.queue.pop(0)
            self.served += 1
            return entry[0]

    def record(self, entry):
        with self.lock:
            entry["index"] = len(self.requests)
            self.requests.append(entry)
            return entry["index"]

    def snapshot_requests(self):
        with self.lock:
            return list(self.requests)

    def status(self):
        with self.lock:
            return {"remaining": sum(n for _, n in self.queue), "served": self.served,
                    "requests": len(self.requests)}

    def model_list(self):
        with self.lock:
            return list(self.models)


STATE = State()


# ---------------------------------------------------------------------------
# Wire protocols


def split_text(text, size):
    return [text[i:i + size] for i in range(0, len(text), size)]


def default_usage(turn, request_body_len):
    reply_chars = len(turn.get("text", "")) + len(turn.get("reasoning", ""))
    for call in turn.get("tool_calls", []):
        reply_chars += len(call_arguments(call)) + len(str(call.get("name", "")))
    prompt = max(1, request_body_len // 4)
    completion = max(1, reply_chars // 4)
    return {"prompt_tokens": prompt, "completion_tokens": completion, "total_tokens": prompt + completion}


def call_arguments(call):
    args = call.get("arguments", "")
    if isinstance(args, str):
        return args
    return json.dumps(args, ensure_ascii=False, separators=(",", ":"))


class Reply:
    """What a protocol needs to know about the request it answers."""

    def __init__(self, number, path, request_json, body_len):
        self.number = number
        self.path = path  # some services choose streaming by path, not by body
        self.request = request_json if isinstance(request_json, dict) else {}
        self.body_len = body_len
        self.created = int(time.time())


class OpenAIChat:
    """OpenAI chat completions (and every service that copies it)."""

    name = "openai-chat"
    done_event = b"data: [DONE]\n\n"

    def wants_stream(self, reply):
        return reply.request.get("stream") is True

    def error_body(self, status, message=None):
        kinds = {
            400: ("Invalid request.", "invalid_request_error", None),
            401: ("Incorrect API key provided.", "invalid_request_error", "invalid_api_key"),
            403: ("You are not allowed to use this model.", "invalid_request_error", "model_not_allowed"),
            404: ("The model does not exist or you do not have access to it.", "invalid_request_error",
                  "model_not_found"),
            429: ("Rate limit reached for requests. Please try again later.", "requests", "rate_limit_exceeded"),
            500: ("The server had an error while processing your request. Sorry about that!", "server_error",
                  None),
            502: ("Bad gateway.", "server_error", None),
            503: ("The engine is currently overloaded, please try again later.", "server_error", None),
        }
        text, etype, code = kinds.get(status, ("HTTP error %d" % status, "server_error", None))
        return {"error": {"message": message or text, "type": etype, "param": None, "code": code}}

    def context_overflow_body(self, limit, used):
        message = ("This model's maximum context length is %d tokens. However, your messages resulted in %d "
                   "tokens. Please reduce the length of the messages." % (limit, used))
        return {"error": {"message": message, "type": "invalid_request_error", "param": "messages",
                          "code": "context_length_exceeded"}}

    def _ids(self, turn, reply):
        model = turn.get("model") or reply.request.get("model")
        return "chatcmpl-mock-%d" % reply.number, model if isinstance(model, str) else "mock-model"

    def _usage(self, turn, reply):
        return turn.get("usage") or default_usage(turn, reply.body_len)

    def _finish(self, turn):
        return turn.get("finish_reason") or ("tool_calls" if turn.get("tool_calls") else "stop")

    def plain_body(self, turn, reply):
        rid, model = self._ids(turn, reply)
        message = {"role": "assistant", "content": turn["text"] if "text" in turn else None}
        if "reasoning" in turn:
            message["reasoning_content"] = turn["reasoning"]
        if turn.get("tool_calls"):
            message["tool_calls"] = [
                {"id": c.get("id", ""), "type": "function",
                 "function": {"name": c.get("name", ""), "arguments": call_arguments(c)}}
                for c in turn["tool_calls"]]
        return encode_json({
            "id": rid, "object": "chat.completion", "created": reply.created, "model": model,
            "choices": [{"index": 0, "message": message, "logprobs": None, "finish_reason": self._finish(turn)}],
            "usage": self._usage(turn, reply)})

    def _stream_usage_wanted(self, turn, reply):
        if "usage_in_stream" in turn:
            return turn["usage_in_stream"]
        opts = reply.request.get("stream_options")
        return isinstance(opts, dict) and opts.get("include_usage") is True

    def stream_events(self, turn, reply, done=True):
        """Yields each event as bytes, in the order the service sends them."""
        rid, model = self._ids(turn, reply)
        with_usage = self._stream_usage_wanted(turn, reply)
        size = turn.get("chunk_chars", 5)

        def chunk(delta, finish=None):
            obj = {"id": rid, "object": "chat.completion.chunk", "created": reply.created, "model": model,
                   "choices": [{"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish}]}
            if with_usage:
                obj["usage"] = None
            return b"data: " + encode_json(obj) + b"\n\n"

        yield chunk({"role": "assistant", "content": ""})
        for piece in split_text(turn.get("reasoning", ""), size):
            yield chunk({"reasoning_content": piece})
        for piece in split_text(turn.get("text", ""), size):
            yield chunk({"content": piece})
        for index, call in enumerate(turn.get("tool_calls", [])):
            yield chunk({"tool_calls": [{"index": index, "id": call.get("id", ""), "type": "function",
                                         "function": {"name": call.get("name", ""), "arguments": ""}}]})
            for piece in split_text(call_arguments(call), size):
                yield chunk({"tool_calls": [{"index": index, "function": {"arguments": piece}}]})
        yield chunk({}, self._finish(turn))
        if with_usage:
            obj = {"id": rid, "object": "chat.completion.chunk", "created": reply.created, "model": model,
                   "choices": [], "usage": self._usage(turn, reply)}
            yield b"data: " + encode_json(obj) + b"\n\n"
        if done:
            yield self.done_event

    def oversized_plain(self, turn, reply, total):
        """Yields a well-formed reply of `total` bytes in pieces."""
        rid, model = self._ids(turn, reply)
        head = encode_json({"id": rid, "object": "chat.completion", "created": reply.created, "model": model})
        head = head[:-1] + b',"choices":[{"index":0,"message":{"role":"assistant","content":"'
        tail = b'"},"finish_reason":"stop"}],"usage":' + encode_json(self._usage(turn, reply)) + b"}"
        yield head
        yield from filler(total - len(head) - len(tail))
        yield tail

    def oversized_stream(self, turn, reply, total, done=True):
        """Yields content-delta events summing to `total` bytes."""
        rid, model = self._ids(turn, reply)
        prefix = b"data: " + encode_json({"id": rid, "object": "chat.completion.chunk", "created": reply.created,
                                          "model": model})[:-1] + b',"choices":[{"index":0,"delta":{"content":"'
        suffix = b'"},"finish_reason":null}]}\n\n'
        end = self.done_event if done else b""
        left = total - len(end)
        piece = 16384
        while left >= len(prefix) + len(suffix) + piece:
            yield prefix + b"x" * piece + suffix
            left -= len(prefix) + len(suffix) + piece
        if left >= len(prefix) + len(suffix):
            yield prefix + b"x" * (left - len(prefix) - len(suffix)) + suffix
        elif left >= 2:
            yield b":" + b"x" * (left - 2) + b"\n"  # a comment line pads the rest
        elif left == 1:
            yield b"\n"
        if end:
            yield end


def filler(n):
    piece = b"x" * 65536
    while n > 0:
        yield piece[:min(n, len(piece))]
        n -= len(piece)


# ---------------------------------------------------------------------------
# HTTP


class ClientGone(Exception):
    pass


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vornix-model-server/1"

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):
        log("%s %s", self.address_string(), fmt % args)

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_PATCH(self):
        self.dispatch()

    # -- plumbing

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            data = bytearray()
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(data)
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def write(self, data):
        try:
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError, OSError) as e:
            raise ClientGone() from e

    def start_reply(self, status, content_type, length=None, extra=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if length is None:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(length))
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        try:
            self.end_headers()
        except (BrokenPipeError, ConnectionResetError, OSError) as e:
            raise ClientGone() from e
        self.headers_sent = True

    def send_whole(self, status, body, content_type="application/json", extra=None):
        self.start_reply(status, content_type, len(body), extra)
        self.write(body)

    def send_chunk(self, data):
        if data:
            self.write(b"%x\r\n" % len(data) + data + b"\r\n")

    def end_chunks(self):
        self.write(b"0\r\n\r\n")

    def drop_connection(self):
        # Close without the final chunk, as a service does when it dies
        # mid-reply: the client must see a truncated transfer.
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def wait(self, ms):
        """Sleeps without holding anything; False when the server is stopping."""
        return not STOP.wait(ms / 1000.0)

    # -- dispatch

    def dispatch(self):
        self.headers_sent = False
        try:
            body = self.read_body()
            path = urlsplit(self.path).path
            if path == "/__control" or path.startswith("/__control/"):
                self.control(path, body)
                return
            entry = self.record(body)
            for method, matches, serve in ROUTES:
                if self.command == method and matches(path):
                    serve(self, entry, body)
                    return
            self.send_whole(404, encode_json(OpenAIChat().error_body(
                404, "model_server: no route for %s %s" % (self.command, path))))
        except ClientGone:
            self.close_connection = True
        except Exception:
            traceback.print_exc(file=sys.stderr)
            if self.headers_sent:
                self.drop_connection()
                return
            try:
                self.send_whole(500, encode_json({"error": {"message": "model_server: internal error",
                                                            "type": "server_error", "code": None}}))
            except ClientGone:
                self.close_connection = True

    def record(self, body):
        headers = {}
        for name, value in self.headers.items():
            headers[name] = headers[name] + ", " + value if name in headers else value
        text = body.decode("utf-8", "replace")
        entry = {"method": self.command, "path": self.path, "headers": headers, "body": text}
        if text.strip():
            try:
                entry["json"] = json.loads(text)
            except ValueError:
                pass
        STATE.record(entry)
        log("recorded request #%d %s %s (%d bytes)", entry["index"], self.command, self.path, len(body))
        return entry

    def control(self, path, body):
        if path == "/__control/script" and self.command == "POST":
            try:
                doc = json.loads(body.decode("utf-8", "surrogatepass"))
                turns, models = parse_script(doc)
            except (ValueError, ScriptError) as e:
                self.send_whole(400, encode_json({"error": "bad script: %s" % e}))
                return
            STATE.load(turns, models)
            log("script loaded: %d turns", len(turns))
            self.send_whole(200, encode_json({"ok": True, "turns": len(turns)}))
        elif path == "/__control/requests" and self.command == "GET":
            self.send_whole(200, encode_json(STATE.snapshot_requests()))
        elif path == "/__control/status" and self.command == "GET":
            self.send_whole(200, encode_json(STATE.status()))
        elif path == "/__control/reset" and self.command == "POST":
            STATE.reset()
            self.send_whole(200, encode_json({"ok": True}))
        else:
            self.send_whole(404, encode_json({"error": "no control endpoint %s %s" % (self.command, path)}))


def serve_models(h, entry, body):
    h.send_whole(200, encode_json({"object": "list", "data": STATE.model_list()}))


def serve_turn(h, entry, body, protocol):
    reply = Reply(entry["index"], urlsplit(h.path).path, entry.get("json"), len(body))
    turn = STATE.next_turn()
    if turn is None:
        message = ("model_server: script exhausted: no turn left for %s %s (request #%d)"
                   % (h.command, h.path, entry["index"]))
        log("script exhausted at request #%d", entry["index"])
        h.send_whole(500, encode_json({"error": {"message": message, "type": "server_error", "param": None,
                                                 "code": "script_exhausted"}}))
        return
    fault = turn.get("fault", {})
    extra = dict(turn.get("headers", {}))
    stream = protocol.wants_stream(reply) and not fault.get("ignore_stream")

    if fault.get("delay_ms") and not h.wait(fault["delay_ms"]):
        h.drop_connection()
        return
    overflow = fault.get("context_overflow")
    if overflow:
        limits = overflow if isinstance(overflow, dict) else {}
        h.send_whole(400, encode_json(protocol.context_overflow_body(limits.get("limit", 128000),
                                                                     limits.get("used", 130000))), extra=extra)
        return
    if "raw_body" in fault:
        default_type = "text/event-stream" if stream else "application/json"
        h.send_whole(fault.get("status", 200), encode_text(fault["raw_body"]),
                     fault.get("content_type", default_type), extra)
        return
    if "status" in fault:
        status = fault["status"]
        if "retry_after" in fault:
            extra["Retry-After"] = str(fault["retry_after"])
        body_given = fault.get("body")
        if isinstance(body_given, str):
            h.send_whole(status, encode_text(body_given), fault.get("content_type", "application/json"), extra)
        elif body_given is not None:
            h.send_whole(status, encode_json(body_given), "application/json", extra)
        else:
            h.send_whole(status, encode_json(protocol.error_body(status)), "application/json", extra)
        return

    if stream:
        send_stream(h, turn, reply, protocol, fault, extra)
    else:
        send_plain(h, turn, reply, protocol, fault, extra)


def send_plain(h, turn, reply, protocol, fault, extra):
    if "oversized_bytes" in fault:
        total = fault["oversized_bytes"]
        # The exact size is known only once the fixed parts are laid out:
        # measure an identical generator first instead of buffering the body.
        length = sum(len(p) for p in protocol.oversized_plain(turn, reply, total))
        h.start_reply(200, "application/json", length, extra)
        for p in protocol.oversized_plain(turn, reply, total):
            h.write(p)
        return
    body = protocol.plain_body(turn, reply)
    h.start_reply(200, "application/json", len(body), extra)
    if "stall_ms" in fault and not h.wait(fault["stall_ms"]):
        h.drop_connection()
        return
    if "close_after_chunks" in fault:
        h.write(body[:fault["close_after_chunks"]])
        h.drop_connection()
        return
    h.write(body)


def send_stream(h, turn, reply, protocol, fault, extra):
    done = not fault.get("no_done")
    if "oversized_bytes" in fault:
        events = protocol.oversized_stream(turn, reply, fault["oversized_bytes"], done)
    else:
        events = protocol.stream_events(turn, reply, done)
    extra.setdefault("Cache-Control", "no-cache")
    h.start_reply(200, "text/event-stream", None, extra)
    limit = fault.get("close_after_chunks")
    sent = 0
    for event in events:
        if limit is not None and sent >= limit:
            h.drop_connection()
            return
        h.send_chunk(event)
        sent += 1
        if sent == 1 and "stall_ms" in fault and not h.wait(fault["stall_ms"]):
            h.drop_connection()
            return
    if limit is not None and sent >= limit:
        h.drop_connection()
        return
    h.end_chunks()


# One row per wire protocol: method, path test, server function.
CHAT = OpenAIChat()
ROUTES = [
    ("POST", lambda p: p.endswith("/chat/completions"), lambda h, e, b: serve_turn(h, e, b, CHAT)),
    ("GET", lambda p: p.endswith("/models"), serve_models),
]


class Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False  # a stalled reply must not hold up shut-down
    allow_reuse_address = True


def watch_stdin():
    # The raw descriptor, not sys.stdin: a daemon thread blocked inside the
    # buffered reader holds its lock, which interpreter shut-down would need.
    try:
        while os.read(0, 4096):
            pass
    except OSError:
        pass
    log("standard input closed, stopping")
    STOP.set()


def main(argv):
    global VERBOSE
    parser = argparse.ArgumentParser(description="Scripted model server for Vornix's tests.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--script", help="JSON script file loaded at start")
    parser.add_argument("--verbose", action="store_true", help="log to standard error")
    parser.add_argument("--watch-stdin", action="store_true", help="stop when standard input closes")
    args = parser.parse_args(argv)
    VERBOSE = args.verbose

    if args.script:
        try:
            with open(args.script, "rb") as f:
                turns, models = parse_script(json.loads(f.read().decode("utf-8", "surrogatepass")))
        except (OSError, ValueError, ScriptError) as e:
            sys.stderr.write("model_server: cannot load script %s: %s\n" % (args.script, e))
            return 2
        STATE.load(turns, models)

    try:
        server = Server(("127.0.0.1", args.port), Handler)
    except OSError as e:
        sys.stderr.write("model_server: cannot listen on 127.0.0.1:%d: %s\n" % (args.port, e))
        return 2

    # The handlers only raise a flag: a Python signal handler runs on the main
    # thread between two bytecodes, possibly while that thread holds the
    # lock inside STOP, so calling STOP.set() there could deadlock.
    signalled = []
    signal.signal(signal.SIGTERM, lambda *_: signalled.append(1))
    signal.signal(signal.SIGINT, lambda *_: signalled.append(1))
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()

    loop = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, name="serve", daemon=True)
    loop.start()
    if args.watch_stdin:
        threading.Thread(target=watch_stdin, name="stdin", daemon=True).start()
    while not signalled and not STOP.is_set():
        time.sleep(0.05)
    STOP.set()
    log("stopping")
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
