#include "core/hub_manager/stack_secrets.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/platform/paths.h"
#include "core/util/text.h"

namespace qz {
namespace {

bool is_name_start(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Reads Compose's interpolation of one value: the text without its quotes,
// with the double-quote escapes when `escapes`. The reason is set when the
// value cannot be told from the line alone.
// The reasons name no part of the value: it is a secret.
constexpr std::string_view kOtherForm = "a \"${…}\" form that Hub does not read";

class Interpolation {
 public:
  Interpolation(const EnvMap& env, bool escapes) : env_(env), escapes_(escapes) {}

  std::optional<std::string> read(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      const char c = text[i];
      if (c == '\\' && escapes_ && i + 1 < text.size()) {
        if (!escape(text[i + 1], out)) return std::nullopt;
        i += 2;
      } else if (c == '$') {
        if (!dollar(text, i, out)) return std::nullopt;
      } else {
        out += c;
        ++i;
      }
    }
    return out;
  }

  std::string why;

 private:
  bool undecided(std::string_view reason) {
    why = std::string(reason);
    return false;
  }

  bool escape(char c, std::string& out) {
    switch (c) {
      case 'a':
        out += '\a';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'v':
        out += '\v';
        return true;
      case '\\':
      case '"':
      case '$':
        out += c;
        return true;
      // Go's unquoting would read these as character codes.
      case 'x':
      case 'u':
      case 'U':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
        return undecided("an escape that Go would read as a character code");
      default:
        // Compose keeps an escape it does not know as written ("\q", "\'").
        out += '\\';
        out += c;
        return true;
    }
  }

  // NAME's value in `value`; false when unset. Compose lets the process
  // environment win over the file, and takes a key of the file only from the
  // lines above, which the entries no longer tell.
  bool lookup(std::string_view name, std::string& value, bool& ok) {
    ok = true;
    if (std::optional<std::string> v = process_env(name)) {
      value = std::move(*v);
      return true;
    }
    if (env_.contains(std::string(name))) ok = undecided("a \"$\" reference to a key of the file itself");
    return false;
  }

  bool dollar(std::string_view text, std::size_t& i, std::string& out) {
    const std::size_t n = text.size();
    if (i + 1 < n && text[i + 1] == '$') {
      out += '$';
      i += 2;
      return true;
    }
    if (i + 1 < n && is_name_start(text[i + 1])) {
      std::size_t end = i + 1;
      while (end < n && is_name_char(text[end])) ++end;
      std::string value;
      bool ok = true;
      if (lookup(text.substr(i + 1, end - i - 1), value, ok)) out += value;
      i = end;
      return ok;
    }
    if (i + 1 < n && text[i + 1] == '{') {
      const std::size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) return undecided("a \"${\" that does not close");
      const std::string_view inner = text.substr(i + 2, close - i - 2);
      std::size_t end = 0;
      if (inner.empty() || !is_name_start(inner[0])) return undecided(kOtherForm);
      while (end < inner.size() && is_name_char(inner[end])) ++end;
      const std::string_view name = inner.substr(0, end);
      std::string_view op = inner.substr(end);
      const bool colon = op.starts_with(':');
      if (colon) op.remove_prefix(1);
      const char kind = op.empty() ? '\0' : op[0];
      const std::string_view word = op.empty() ? op : op.substr(1);
      if ((kind != '\0' && kind != '-' && kind != '+') || (colon && kind == '\0') ||
          word.find('$') != std::string_view::npos) {
        return undecided(kOtherForm);
      }
      std::string value;
      bool ok = true;
      const bool set = lookup(name, value, ok);
      if (!ok) return false;
      const bool counts = set && !(colon && value.empty());
      if (kind == '-') {
        out += counts ? value : std::string(word);
      } else if (kind == '+') {
        if (counts) out += word;
      } else {
        out += value;
      }
      i = close + 1;
      return true;
    }
    // A "$" before anything that is no name stays as it is.
    out += '$';
    ++i;
    return true;
  }

  const EnvMap& env_;
  bool escapes_;
};

// The value of a file line as Compose reads it, from the raw value that the
// env-file reader keeps (trimmed, quotes and all).
ComposeValue compose_reading(std::string_view raw, const EnvMap& env) {
  const auto undecided = [](std::string why) { return ComposeValue{.value = std::nullopt, .undecided_because = why}; };
  if (raw.starts_with('\'')) {
    const std::size_t close = raw.find('\'', 1);
    if (close == std::string_view::npos) return undecided("a quote that does not close on its line");
    return ComposeValue{.value = std::string(raw.substr(1, close - 1))};
  }
  Interpolation reader(env, raw.starts_with('"'));
  std::string_view text;
  if (raw.starts_with('"')) {
    std::size_t i = 1;
    while (i < raw.size() && raw[i] != '"') i += raw[i] == '\\' ? 2 : 1;
    if (i >= raw.size()) return undecided("a quote that does not close on its line");
    text = raw.substr(1, i - 1);
  } else {
    text = trim_end(raw.substr(0, raw.find(" #")));
  }
  std::optional<std::string> value = reader.read(text);
  if (!value) return undecided(reader.why);
  return ComposeValue{.value = std::move(value)};
}

// The forms in which children print a value: as is, inside a double-quoted
// JSON or Go string, with Compose's "$$", and in the shell's and SQL's
// single quotes.
void add_printed_forms(std::string_view value, std::vector<std::string>& forms) {
  std::string quoted;
  for (const char c : value) {
    switch (c) {
      case '\\':
        quoted += "\\\\";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        quoted += c;
    }
  }
  for (std::string form : {std::string(value), quoted, replace_all(std::string(value), "$", "$$"),
                           replace_all(std::string(value), "'", "'\\''"), replace_all(std::string(value), "'", "''")}) {
    forms.push_back(std::move(form));
  }
}

}  // namespace

bool is_secret_env_key(std::string_view key) {
  std::string upper(key);
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  for (std::string_view part : {"PASSWORD", "PASSWD", "SECRET", "TOKEN", "AUTHKEY", "CREDENTIAL", "DSN"}) {
    if (upper.find(part) != std::string::npos) return true;
  }
  return upper.ends_with("_KEY");
}

std::optional<ComposeValue> compose_env_value(const EnvMap& env, std::string_view key) {
  if (process_env(key)) {
    return ComposeValue{.value = std::nullopt, .undecided_because = fmt::format("{} set in the environment", key)};
  }
  const auto it = env.find(std::string(key));
  if (it == env.end()) return std::nullopt;
  return compose_reading(it->second, env);
}

std::string redact_secret_values(std::string text, const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  for (const std::string& secret : secrets) {
    if (!trim(secret).empty()) add_printed_forms(secret, forms);
  }
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return a.size() > b.size() || (a.size() == b.size() && a < b);
  });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  if (forms.empty()) return text;
  // One pass, longest form first at each place: a replacement is never
  // searched again, so a short secret cannot eat into an earlier "[redacted]".
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto hit = std::find_if(forms.begin(), forms.end(),
                                  [&](const std::string& form) { return text.compare(i, form.size(), form) == 0; });
    if (hit == forms.end()) {
      out += text[i++];
    } else {
      out += REDACTED;
      i += hit->size();
    }
  }
  return out;
}

namespace {

// The secret values (is_secret_env_key) of the entries, as written and as
// Compose reads them; blank values are no secrets.
std::vector<std::string> env_secret_values(const EnvMap& env) {
  std::vector<std::string> secrets;
  for (const auto& [key, raw] : env) {
    if (!is_secret_env_key(key) || trim(raw).empty()) continue;
    secrets.push_back(raw);
    const ComposeValue read = compose_reading(raw, env);
    if (read.value && !trim(*read.value).empty()) secrets.push_back(*read.value);
  }
  return secrets;
}

// The secrets of the data folder's two files, and of `env_file` when it is another.
std::vector<std::string> stack_secret_values(const std::optional<fs::path>& env_file) {
  std::vector<std::string> secrets = env_secret_values(load_env_file(hub_data_dir(), default_env_path()));
  if (env_file && *env_file != default_env_path()) {
    const std::vector<std::string> more = env_secret_values(parse_env_file(*env_file));
    secrets.insert(secrets.end(), more.begin(), more.end());
  }
  return secrets;
}

}  // namespace

std::string redact_stack_secrets(std::string text, const std::optional<fs::path>& env_file) {
  return redact_secret_values(std::move(text), stack_secret_values(env_file));
}

std::string child_output_summary(std::string_view out, std::string_view err) {
  const std::vector<std::string> secrets = stack_secret_values(std::nullopt);
  return summarize_output(redact_secret_values(std::string(out), secrets),
                          redact_secret_values(std::string(err), secrets));
}

}  // namespace qz
