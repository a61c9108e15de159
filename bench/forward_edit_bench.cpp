// The edit of a shared configuration file as the forward road makes it:
// read the host, take out the removed root keys, set one key from a
// contribution, render. Used by bench/forward-edit, which times Python
// reading the same text beside it.
//
//   forward_edit_bench toml|jsonc HOST CONTRIBUTION KEY REMOVE OUTPUT ROUNDS
//
// REMOVE holds one key a line. Prints the median of ROUNDS edits in
// milliseconds and writes the edited text to OUTPUT for checking.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "setup_core/edit/jsonc_document.hpp"
#include "setup_core/edit/toml_document.hpp"

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> read_lines(const char* path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

bool edit_toml(const std::string& host, const std::string& contribution, const std::string& key,
               const std::vector<std::string>& remove, std::string& out) {
  auto document = vss::edit::TomlDocument::parse(host);
  if (!document) return false;
  for (const std::string& name : remove) document->remove(name);
  auto source = vss::edit::TomlDocument::parse(contribution);
  if (!source) return false;
  auto item = source->copy_item(key);
  if (!item) return false;
  document->insert(key, *item);
  out = document->render();
  return true;
}

bool edit_jsonc(const std::string& host, const std::string& contribution, const std::string& key,
                const std::vector<std::string>& remove, std::string& out) {
  const vss::edit::JsoncOptions options = vss::edit::jsonc_options_for_extension("jsonc");
  auto document = vss::edit::JsoncDocument::parse(host, options);
  if (!document) return false;
  for (const std::string& name : remove) document->remove_member(name);
  auto source = vss::edit::parse_json_input(contribution, options);
  if (!source) return false;
  const vss::edit::JsonInputValue* value = source->find(key);
  if (value == nullptr) return false;
  if (!document->replace_value(key, *value)) document->append_member(key, *value);
  out = document->render();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: forward_edit_bench toml|jsonc HOST CONTRIBUTION KEY REMOVE OUTPUT ROUNDS\n");
    return 2;
  }
  const std::string format = argv[1];
  const std::string host = read_file(argv[2]);
  const std::string contribution = read_file(argv[3]);
  const std::string key = argv[4];
  const std::vector<std::string> remove = read_lines(argv[5]);
  const int rounds = std::max(1, std::atoi(argv[7]));
  auto edit = format == "toml" ? edit_toml : edit_jsonc;

  std::string out;
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = edit(host, contribution, key, remove, out);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!ok) {
      std::fprintf(stderr, "the %s edit was refused\n", format.c_str());
      return 1;
    }
  }
  std::ofstream(argv[6], std::ios::binary) << out;
  std::sort(times.begin(), times.end());
  std::printf("%.3f\n", times[times.size() / 2]);
  return 0;
}
