// goose.cpp — reading config.yaml into libfyaml's tree, adding the extension and writing the tree out again.
//
// libfyaml prints its diagnostics to the standard error stream unless told otherwise; here they are collected
// and the first becomes the failure text. A stream with a second document is refused rather than cut to its
// first, since writing it back would drop the rest.
#include "agent/goose.h"

#include "agent/clients.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"

#include <libfyaml.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace agent::goose {
namespace {

namespace fs = std::filesystem;

const char* const description = "Tolvo's databases and apps on this computer. Tolvo asks before it lets Goose in.";

struct FreeDiag {
    void operator()(fy_diag* diag) const { fy_diag_destroy(diag); }
};
struct FreeParser {
    void operator()(fy_parser* parser) const { fy_parser_destroy(parser); }
};

// Takes the place of libfyaml's own printing; the messages are then found only in the errors that
// collecting_diag has the diag keep.
void no_output(fy_diag*, void*, const char*, size_t) {}

// libfyaml reads its input in place and keeps pointing into it; a malloc'd copy is handed over and freed with the
// document (or with the parser's input) instead.
char* malloc_copy(std::string_view text) {
    // The extra byte is for a closing NUL; callers pass the length without it.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// Parses a fragment into a node that belongs to `tree` but hangs nowhere yet; with_entry attaches
// it. The result is null when memory runs out or the fragment does not parse.
fy_node* build(fy_document* tree, std::string_view text) {
    char* copy = malloc_copy(text);
    if (!copy) return nullptr;
    fy_node* node = fy_node_build_from_malloc_string(tree, copy, text.size());
    if (!node) std::free(copy);
    return node;
}

std::unique_ptr<fy_diag, FreeDiag> collecting_diag() {
    fy_diag_cfg config;
    fy_diag_cfg_default(&config);
    config.fp = nullptr;
    config.output_fn = no_output;
    config.colorize = false;
    std::unique_ptr<fy_diag, FreeDiag> diag(fy_diag_create(&config));
    // Without collecting, first_error would have nothing to iterate and every failure would read
    // "invalid YAML".
    if (diag) fy_diag_set_collect_errors(diag.get(), true);
    return diag;
}

std::string first_error(fy_diag* diag) {
    void* iterator = nullptr;
    // Only the first error is used, as later ones are often just its consequences. A null diag, or
    // one without errors, falls through to the general text.
    if (fy_diag_error* error = diag ? fy_diag_errors_iterate(diag, &iterator) : nullptr) {
        return std::string(error->msg ? error->msg : "invalid YAML") + " at line " + std::to_string(error->line) +
               " column " + std::to_string(error->column);
    }
    return "invalid YAML";
}

// The root is a real mapping and not null, because with_entry refuses a document whose root is not
// a mapping. This is how a first entry can be added where no file exists.
Document empty_mapping() {
    Document document{std::unique_ptr<fy_document, Document::Free>(fy_document_create(nullptr))};
    if (document.tree) fy_document_set_root(document.tree.get(), fy_node_create_mapping(document.tree.get()));
    return document;
}

// One YAML document; a stream of comments only is a document whose root is null.
Result<Document> parse(std::string_view text, const std::string& path) {
    // Declared before the parser so that it is destroyed after it: the parser's configuration
    // points to this diag.
    auto diag = collecting_diag();
    fy_parse_cfg config{};
    config.flags = FYPCF_QUIET;
    config.diag = diag.get();
    std::unique_ptr<fy_parser, FreeParser> parser(fy_parser_create(&config));
    // A parser that could not be created also leaves `copy` null, so the one check below covers
    // both failures.
    char* copy = parser ? malloc_copy(text) : nullptr;
    if (!copy) return common::fail(path + ": cannot read YAML");
    if (fy_parser_set_malloc_string(parser.get(), copy, text.size()) != 0) {
        std::free(copy);
        return common::fail(path + ": cannot read YAML");
    }
    Document document{std::unique_ptr<fy_document, Document::Free>(fy_parse_load_document(parser.get()))};
    if (!document.tree) {
        if (diag && fy_diag_got_error(diag.get())) return common::fail(path + ": " + first_error(diag.get()));
        // No tree and no error means that the stream held no document. The new document has no
        // root, so registered_command finds nothing in it and with_entry refuses it.
        document.tree.reset(fy_document_create(nullptr));
        return document;
    }
    // The second load looks for two things: a further document, as in "a: 1", "---", "b: 2", and a
    // syntax error that only shows after the end of the first document.
    Document next{std::unique_ptr<fy_document, Document::Free>(fy_parse_load_document(parser.get()))};
    if (next.tree || (diag && fy_diag_got_error(diag.get()))) {
        return common::fail(path + ": " +
                            (next.tree ? std::string("more than one YAML document") : first_error(diag.get())));
    }
    return document;
}

// Null or a node of another kind gives null, so lookups can be chained without a check between
// them. FY_NT tells libfyaml that the key ends at its NUL.
fy_node* lookup(fy_node* mapping, const char* key) {
    if (!mapping || fy_node_get_type(mapping) != FYNT_MAPPING) return nullptr;
    return fy_node_mapping_lookup_by_string(mapping, key, FY_NT);
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
    for (auto word : words) {
        if (text == word) return true;
    }
    return false;
}

bool digits(std::string_view text, std::string_view allowed) {
    // Empty text is refused, so a bare "0x" or an exponent without digits, as in "1e", does not
    // count as a number.
    return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// A plain scalar that YAML 1.2's core schema reads as a number.
bool core_number(std::string_view t) {
    // The prefixes are tested before a sign is removed, because the core schema allows no sign
    // here: "0x1F" is a number, while "-0x1F" fails the digit checks below and stays a string.
    if (t.starts_with("0x")) return digits(t.substr(2), "0123456789abcdefABCDEF");
    if (t.starts_with("0o")) return digits(t.substr(2), "01234567");
    if (one_of(t, {".nan", ".NaN", ".NAN"})) return true;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    // Infinity may carry a sign and .nan may not, which is why one is tested after the sign is
    // removed and the other before.
    if (one_of(t, {".inf", ".Inf", ".INF"})) return true;
    auto e = t.find_first_of("eE");
    // Without an exponent `e` is npos and the mantissa is the whole text. For "-1.5e+3" the sign
    // is gone by now, the mantissa is "1.5" and the exponent "+3" passes as "3"; then "1" and "5"
    // are checked on either side of the dot, and the answer is true.
    std::string_view mantissa = t.substr(0, e);
    if (e != std::string_view::npos) {
        std::string_view exponent = t.substr(e + 1);
        if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.remove_prefix(1);
        if (!digits(exponent, "0123456789")) return false;
    }
    auto dot = mantissa.find('.');
    if (dot == std::string_view::npos) return digits(mantissa, "0123456789");
    std::string_view whole = mantissa.substr(0, dot), fraction = mantissa.substr(dot + 1);
    // One side of the dot may be empty, so "1." and ".5" are numbers, but "." alone is a string.
    if (whole.empty() && fraction.empty()) return false;
    return (whole.empty() || digits(whole, "0123456789")) && (fraction.empty() || digits(fraction, "0123456789"));
}

// The text of a scalar that reads as a string: quoted and block scalars always, a plain one unless the core schema
// makes it null, a boolean or a number; an explicit !!str always. Other tags are looked through.
std::optional<std::string> string_scalar(fy_node* node) {
    if (!node || fy_node_get_type(node) != FYNT_SCALAR) return std::nullopt;
    size_t length = 0;
    const char* text = fy_node_get_scalar(node, &length);
    if (!text) return std::nullopt;
    std::string value(text, length);
    size_t tag_length = 0;
    const char* tag = fy_node_get_tag(node, &tag_length);
    std::string_view tag_text = tag ? std::string_view(tag, tag_length) : std::string_view();
    // The tag is accepted both in its short form and written out in full. It is checked before the
    // style, so a plain 12 tagged !!str still counts as a string.
    if (tag_text == "!!str" || tag_text == "tag:yaml.org,2002:str") return value;
    switch (fy_node_get_style(node)) {
        case FYNS_PLAIN: break;
        // An alias is not followed, so a command given as one counts as not registered.
        case FYNS_ALIAS: return std::nullopt;
        default: return value;
    }
    // The empty text stands for a key with nothing after it, which YAML reads as null.
    if (one_of(value, {"", "~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE"})) {
        return std::nullopt;
    }
    if (core_number(value)) return std::nullopt;
    return value;
}

// A YAML double-quoted scalar: JSON's escapes, and also DEL and the C1 controls, which YAML does not allow raw.
std::string double_quoted(const std::string& text) {
    std::string json = common::json::dump(common::json::Value(text));
    std::string out;
    for (std::size_t i = 0; i < json.size(); ++i) {
        auto c = static_cast<unsigned char>(json[i]);
        // In UTF-8 the C1 controls U+0080 to U+009F are the byte C2 followed by 80 to 9F, hence
        // the look at the next byte. U+0085, stored as C2 85, is written as \x85, and the second
        // byte is then skipped.
        auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
        if (c == 0x7F) {
            out += "\\x7f";
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[next >> 4];
            out += hex[next & 0xF];
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// `indent` is two spaces when the lines are nested under the extension's key, and empty when they
// are a mapping of their own. The two free texts are quoted, since a path containing " #" or ": "
// would otherwise be read as YAML syntax.
std::string entry_text(const std::string& bridge, const char* indent) {
    std::string lines[] = {
        "enabled: true",
        "type: stdio",
        std::string("name: ") + clients::server_name,
        "display_name: Tolvo Desktop",
        "description: " + double_quoted(description),
        "cmd: " + double_quoted(bridge),
        "args: []",
        "envs: {}",
        "env_keys: []",
        "timeout: 300",
    };
    std::string out;
    for (const auto& line : lines) out += indent + line + "\n";
    return out;
}

bool plain(fy_node* node) { return fy_node_get_style(node) == FYNS_PLAIN; }

// The view points into the node's own text, so it must not be kept beyond the life of the tree.
// The same holds for tag_of.
std::string_view scalar_of(fy_node* node) {
    size_t length = 0;
    const char* text = fy_node_get_scalar(node, &length);
    return text ? std::string_view(text, length) : std::string_view();
}

std::string_view tag_of(fy_node* node) {
    size_t length = 0;
    const char* tag = fy_node_get_tag(node, &length);
    // A node without a tag gives an empty view, so `same` sees a tagged and an untagged node as
    // different.
    return tag ? std::string_view(tag, length) : std::string_view();
}

// The same document for every reader: the same kinds, keys in the same order, the same scalars with the same tags,
// and plain where plain (which decides how a scalar is typed). Flow or block layout does not matter.
bool same(fy_node* a, fy_node* b) {
    if (!a || !b) return a == b;
    if (fy_node_get_type(a) != fy_node_get_type(b) || tag_of(a) != tag_of(b)) return false;
    switch (fy_node_get_type(a)) {
        case FYNT_SCALAR:
            // A quoted "0755" and a plain 0755 have equal text but different types, which the
            // plain check catches. The alias *x and a quoted "x" also have equal text and neither
            // is plain, so aliases need the last check.
            return scalar_of(a) == scalar_of(b) && plain(a) == plain(b) &&
                   (fy_node_get_style(a) == FYNS_ALIAS) == (fy_node_get_style(b) == FYNS_ALIAS);
        case FYNT_SEQUENCE: {
            if (fy_node_sequence_item_count(a) != fy_node_sequence_item_count(b)) return false;
            void *ia = nullptr, *ib = nullptr;
            while (fy_node* x = fy_node_sequence_iterate(a, &ia)) {
                if (!same(x, fy_node_sequence_iterate(b, &ib))) return false;
            }
            return true;
        }
        case FYNT_MAPPING: {
            if (fy_node_mapping_item_count(a) != fy_node_mapping_item_count(b)) return false;
            void *ia = nullptr, *ib = nullptr;
            // Both mappings are walked in step, so the same pairs in another order count as a
            // difference.
            while (fy_node_pair* x = fy_node_mapping_iterate(a, &ia)) {
                fy_node_pair* y = fy_node_mapping_iterate(b, &ib);
                if (!y || !same(fy_node_pair_key(x), fy_node_pair_key(y)) ||
                    !same(fy_node_pair_value(x), fy_node_pair_value(y))) {
                    return false;
                }
            }
            return true;
        }
    }
    return false;
}

}  // namespace

// Defined here because goose.h only declares fy_document; code that includes the header needs no
// libfyaml.
void Document::Free::operator()(fy_document* document) const { fy_document_destroy(document); }

std::optional<fs::path> config_path() {
    auto x = clients::config_home();
    return x ? std::optional(*x / "goose" / "config.yaml") : std::nullopt;
}

Result<Document> read(const fs::path& path) {
    auto text = common::read_file(path);
    if (!text) {
        // Only a missing file counts as empty. Any other failure, such as a denied read, must be
        // reported: taken as empty, it would lead to a new text that holds nothing but the new
        // entry.
        if (text.error() == std::errc::no_such_file_or_directory) return empty_mapping();
        return common::fail(text.error().message());
    }
    if (!common::valid_utf8(*text)) return common::fail("stream did not contain valid UTF-8");
    // Blank text is caught before parsing, since it would otherwise come back without a root and
    // with_entry would refuse it.
    if (text->find_first_not_of(" \t\n\r\f\v") == std::string::npos) return empty_mapping();
    return parse(*text, path.string());
}

std::optional<std::string> registered_command(const Document& document) {
    fy_node* root = fy_document_root(document.tree.get());
    // Each missing step gives null and the last call turns that into no value. A `cmd: 12` gives
    // none too, because it reads as a number.
    return string_scalar(lookup(lookup(lookup(root, "extensions"), clients::server_name), "cmd"));
}

// The tree itself is changed before the new text is checked, so after a failure `document` may
// already hold the entry. Read the file again before another try.
Result<std::string> with_entry(Document& document, const std::string& bridge) {
    fy_document* tree = document.tree.get();
    fy_node* root = fy_document_root(tree);
    if (!root || fy_node_get_type(root) != FYNT_MAPPING) return common::fail("Goose's config.yaml is not a mapping");
    fy_node* extensions = lookup(root, "extensions");
    if (extensions && fy_node_get_type(extensions) != FYNT_MAPPING) {
        return common::fail("\"extensions\" in Goose's config.yaml is not a mapping");
    }
    bool added;
    if (!extensions) {
        // With no "extensions" yet, its whole value is built at once: the extension's name as the
        // only key and the indented lines as its mapping.
        std::string text = std::string(clients::server_name) + ":\n" + entry_text(bridge, "  ");
        fy_node* value = build(tree, text);
        added = value && fy_node_mapping_append(root, build(tree, "extensions"), value) == 0;
    } else {
        std::string text = entry_text(bridge, "");
        fy_node* value = build(tree, text);
        fy_node_pair* pair = fy_node_mapping_lookup_pair_by_string(extensions, clients::server_name, FY_NT);
        if (pair) {
            // The old value is replaced as a whole, so a timeout or other setting the user changed
            // inside this entry goes back to the text of entry_text. The key keeps its place among
            // the extensions.
            added = value && fy_node_pair_set_value(pair, value) == 0;
        } else {
            added = value && fy_node_mapping_append(extensions, build(tree, clients::server_name), value) == 0;
        }
    }
    if (!added) return common::fail("Goose's config.yaml: the tolvo-desktop extension could not be added");

    // The original mode keeps the flow or block layout of what was read, and the unlimited width
    // keeps long scalars from being folded. libfyaml hands back a malloc'd string, hence
    // std::free.
    std::unique_ptr<char, decltype(&std::free)> emitted(
        fy_emit_document_to_string(tree, static_cast<fy_emitter_cfg_flags>(FYECF_MODE_ORIGINAL | FYECF_WIDTH_INF)),
        &std::free);
    if (!emitted) return common::fail("Goose's config.yaml could not be written as YAML");
    std::string out = emitted.get();
    auto again = parse(out, "config.yaml");
    // `root` still belongs to the changed tree, so this compares what was meant with what a reader
    // of the new text would get. A text that fails to parse is refused in the same way.
    if (!again || !same(root, fy_document_root(again->tree.get()))) {
        return common::fail("Goose's config.yaml: the new text does not read back as the changed file");
    }
    return out;
}

}  // namespace agent::goose
