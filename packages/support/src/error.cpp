/*
 * Builds error chains and renders them as text. New layers go in at the front, so full() reads
 * from the outermost to the root, while debug() starts at the root and wraps outward.
 */
#include "support/error.hpp"

namespace support {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

namespace {

std::string indent(const std::string& text, std::string_view pad) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // The first line gets no pad, as it follows a label, and a final newline adds none.
    if (text[i] == '\n' && i + 1 < text.size()) out += pad;
  }
  return out;
}

}  // namespace

std::string Cause::debug() const { return debug_quoted(message()); }

Error::Error(std::string message) : layers_{Layer{std::move(message), nullptr}} {}

Error::Error(Layer layer) : layers_{std::move(layer)} {}

Error& Error::context(std::string message) & {
  // Shifts the layers, so references taken earlier from display() or root() no longer hold.
  layers_.insert(layers_.begin(), Layer{std::move(message), nullptr});
  return *this;
}

Error&& Error::context(std::string message) && {
  // *this is an lvalue here, so this calls the & overload, not itself.
  context(std::move(message));
  return std::move(*this);
}

std::string Error::full() const {
  std::string out;
  for (const auto& layer : layers_) {
    if (!out.empty()) out += ": ";
    out += layer.message;
  }
  return out;
}

// Error {
//     context: "outer",
//     source: Error {
//         context: "inner",
//         source: "root",
//     },
// }
std::string Error::debug() const {
  auto layer_text = [](const Layer& l) { return l.cause ? l.cause->debug() : debug_quoted(l.message); };
  if (layers_.size() == 1) return layer_text(layers_.front());
  std::string inner = layer_text(layers_.back());
  // With three layers, inner starts as layer 2 and i runs 1, 0.
  for (size_t i = layers_.size() - 1; i-- > 0;) {
    inner = "Error {\n    context: " + indent(layer_text(layers_[i]), "    ") +
            ",\n    source: " + indent(inner, "    ") + ",\n}";
  }
  return inner;
}

}  // namespace support
