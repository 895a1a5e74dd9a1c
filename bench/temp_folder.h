#pragma once
// A fresh folder under the system temp folder for one benchmark, removed after.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench_support {

class TempFolder {
public:
    TempFolder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pendrake-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) {
            // Never fall back to a shared folder: the destructor removes what it holds.
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace bench_support
