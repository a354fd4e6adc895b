// vlm-embed-files DIST_DIR OUTPUT_CPP
// vlm-embed-files --icons OUTPUT_CPP PNG...
//
// Build-time tool: compresses files with brotli at its highest quality and
// writes them as a table of `vlm::window::EmbeddedFile`.
//
// The first form takes the interface's built files as `interface_files()`:
// index.html, the script and the one stylesheet under assets/ that it names,
// and the further scripts under assets/ that the page's scripts import
// (named in another script's text). Stored in that order: script, page,
// stylesheet, then the imported scripts by name. Any other layout of DIST_DIR
// (a script nothing names, a second or missing stylesheet, stray files) is an
// error, so that what the page names is exactly what is served.
//
// The second form takes the program's icon images, in the order given and
// keyed "/" + file name, as `window_icons()`.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;
  std::string plain;
  std::string compressed;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + path.string());
  return text.str();
}

std::string compress(const std::string& plain, BrotliEncoderMode mode) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 64, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// A C++ string literal of arbitrary bytes, split into lines.
void write_literal(std::ostream& out, const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  out << "    \"";
  size_t column = 0;
  for (unsigned char c : bytes) {
    out << "\\x" << hex[c >> 4] << hex[c & 15];
    if (++column == 40) {
      out << "\"\n    \"";
      column = 0;
    }
  }
  out << "\"";
}

struct DistFiles {
  std::vector<fs::path> scripts;  // under assets/, by name
  std::vector<fs::path> styles;
  std::vector<std::string> stray;
};

DistFiles list_dist(const fs::path& dist) {
  DistFiles files;
  for (const auto& item : fs::recursive_directory_iterator(dist)) {
    if (!item.is_regular_file()) continue;
    const fs::path relative = fs::relative(item.path(), dist);
    if (relative == "index.html") continue;
    if (relative.parent_path() == "assets" && relative.extension() == ".js") {
      files.scripts.push_back(relative);
    } else if (relative.parent_path() == "assets" && relative.extension() == ".css") {
      files.styles.push_back(relative);
    } else {
      files.stray.push_back(relative.string());
    }
  }
  std::sort(files.scripts.begin(), files.scripts.end());
  return files;
}

// The page names a file by its absolute path in quotes; a script imports
// another by its file name.
bool page_names(const std::string& page, const fs::path& file) {
  return page.find("\"/" + file.generic_string() + "\"") != std::string::npos;
}
bool script_names(const std::string& script, const fs::path& file) {
  return script.find(file.filename().string()) != std::string::npos;
}

std::vector<Entry> collect_interface(const fs::path& dist) {
  if (!fs::is_regular_file(dist / "index.html")) throw std::runtime_error("no index.html in " + dist.string());
  const std::string page = read_all(dist / "index.html");
  DistFiles files = list_dist(dist);
  std::vector<std::string> texts;
  for (const fs::path& script : files.scripts) texts.push_back(read_all(dist / script));

  std::vector<fs::path> entry;
  std::vector<fs::path> imported;
  for (size_t i = 0; i < files.scripts.size(); ++i) {
    const fs::path& script = files.scripts[i];
    bool named = false;
    for (size_t j = 0; j < texts.size() && !named; ++j) named = j != i && script_names(texts[j], script);
    if (page_names(page, script)) {
      entry.push_back(script);
    } else if (named) {
      imported.push_back(script);
    } else {
      files.stray.push_back(script.string() + " (named by no script)");
    }
  }
  if (entry.size() != 1 || files.styles.size() != 1 || !page_names(page, files.styles[0]) || !files.stray.empty()) {
    std::string what = "expected index.html, the one script and the one stylesheet under assets/ that it names, and "
                       "the scripts they import, in " + dist.string() + "; found " + std::to_string(entry.size()) +
                       " scripts named by the page, " + std::to_string(files.styles.size()) + " stylesheets";
    for (const auto& name : files.stray) what += ", stray " + name;
    throw std::runtime_error(what);
  }

  std::vector<fs::path> order{entry[0], "index.html", files.styles[0]};
  order.insert(order.end(), imported.begin(), imported.end());
  std::vector<Entry> entries;
  for (const fs::path& relative : order) {
    Entry file{"/" + relative.generic_string(), read_all(dist / relative), {}};
    file.compressed = compress(file.plain, BROTLI_MODE_TEXT);
    entries.push_back(std::move(file));
  }
  return entries;
}

std::vector<Entry> collect_files(const std::vector<fs::path>& files) {
  std::vector<Entry> entries;
  for (const fs::path& file : files) {
    Entry entry{"/" + file.filename().string(), read_all(file), {}};
    if (entry.plain.empty()) throw std::runtime_error("empty file " + file.string());
    entry.compressed = compress(entry.plain, BROTLI_MODE_GENERIC);
    entries.push_back(std::move(entry));
  }
  return entries;
}

void write_table(const fs::path& output, const std::string& function, const std::vector<Entry>& entries) {
  std::ostringstream out;
  out << "// Generated by vlm-embed-files. Do not edit.\n"
      << "#include \"window/embedded_files.hpp\"\n\n"
      << "namespace vlm::window {\nnamespace {\n\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    out << "// " << entries[i].key << ": " << entries[i].plain.size() << " bytes, " << entries[i].compressed.size()
        << " compressed\n"
        << "constexpr char kData" << i << "[] =\n";
    write_literal(out, entries[i].compressed);
    out << ";\n\n";
  }
  out << "constexpr EmbeddedFile kFiles[] = {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    out << "    {\"" << entries[i].key << "\", {kData" << i << ", " << entries[i].compressed.size() << "}, "
        << entries[i].plain.size() << "},\n";
  }
  out << "};\n\n}  // namespace\n\n"
      << "std::span<const EmbeddedFile> " << function << "() { return kFiles; }\n\n"
      << "}  // namespace vlm::window\n";

  const std::string text = out.str();
  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.good()) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, output);
}

}  // namespace

int main(int argc, char** argv) {
  const bool icons = argc >= 2 && std::string(argv[1]) == "--icons";
  if (icons ? argc < 4 : argc != 3) {
    std::cerr << "usage: vlm-embed-files DIST_DIR OUTPUT_CPP\n"
                 "       vlm-embed-files --icons OUTPUT_CPP PNG...\n";
    return 2;
  }
  try {
    if (icons) {
      const std::vector<fs::path> files(argv + 3, argv + argc);
      const std::vector<Entry> entries = collect_files(files);
      write_table(argv[2], "window_icons", entries);
      return 0;
    }
    const std::vector<Entry> entries = collect_interface(argv[1]);
    write_table(argv[2], "interface_files", entries);
    for (const Entry& entry : entries) {
      std::cout << "embedded " << entry.key << " (" << entry.plain.size() << " -> " << entry.compressed.size()
                << " bytes)\n";
    }
  } catch (const std::exception& error) {
    std::cerr << "vlm-embed-files: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
