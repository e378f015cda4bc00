// goose.h — Goose's configuration file, config.yaml, read and changed through libfyaml's document tree.
//
// The tree keeps what a rewrite must not change: the order of keys, tags, anchors and each scalar's style, so a
// quoted "0755" or "true" is written quoted again and stays a string. Comments are not kept. A new or replaced
// entry goes under extensions → tolvo-desktop; every other node stays as it was read. Before anything is written
// the new text is read back and must equal the changed tree, so an emitter slip can never reach the user's file.
// Any thread; a Document belongs to one thread at a time.
#pragma once

#include "common/result.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

struct fy_document;

namespace agent::goose {

// X/goose/config.yaml (see clients.h); none without XDG_CONFIG_HOME and HOME.
std::optional<std::filesystem::path> config_path();

struct Document {
    struct Free {
        void operator()(fy_document* document) const;
    };
    std::unique_ptr<fy_document, Free> tree;
};

// A missing file, or one that holds only white space, is an empty mapping. Parse failures read
// "{path}: {message} at line L column C".
Result<Document> read(const std::filesystem::path& path);

// extensions → tolvo-desktop → cmd when that is a string scalar (tags looked through).
std::optional<std::string> registered_command(const Document& document);

// Puts the tolvo-desktop extension for `bridge` into `document` and returns the whole new file text.
Result<std::string> with_entry(Document& document, const std::string& bridge);

}  // namespace agent::goose
