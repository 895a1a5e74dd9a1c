#include "platform/ui/localized.h"

#include <cstdio>
#include <sstream>

#include "platform/foundation/string_table.h"

namespace ui {

namespace {

std::string formatInteger(const std::string& spec, char conv, std::int64_t v) {
    std::string f = "%" + spec + "ll" + conv;
    char buf[64];
    if (conv == 'u' || conv == 'x' || conv == 'X')
        std::snprintf(buf, sizeof buf, f.c_str(), static_cast<unsigned long long>(v));
    else
        std::snprintf(buf, sizeof buf, f.c_str(), static_cast<long long>(v));
    return buf;
}

std::string formatDouble(const std::string& spec, char conv, double v) {
    std::string f = "%" + spec + conv;
    char buf[128];
    std::snprintf(buf, sizeof buf, f.c_str(), v);
    return buf;
}

std::string describe(const FormatArg& arg) {
    if (auto* s = std::get_if<std::string>(&arg)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&arg)) return std::to_string(*i);
    std::ostringstream os;
    os << std::get<double>(arg);
    return os.str();
}

}  // namespace

std::string LocalizedWithDefault(const std::string& key, const std::string& defaultValue) {
    auto text = pf::appStringTable()->text(key);
    return text ? *text : defaultValue;
}

std::string Localized(const std::string& key) { return LocalizedWithDefault(key, key); }

void reloadStringTables() {
    pf::reloadAppStringTable();
}

void setStringTableOverride(pf::Json table) {
    pf::setAppStringTableOverride(std::move(table));
}

std::string formatString(std::string_view format, const std::vector<FormatArg>& args) {
    std::string out;
    std::size_t next = 0;  // next sequential argument
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        std::size_t start = i++;
        if (i >= format.size()) {
            out += '%';
            break;
        }
        if (format[i] == '%') {
            out += '%';
            continue;
        }
        // Positional index "N$".
        std::size_t argIndex = next;
        bool positional = false;
        {
            std::size_t j = i;
            std::size_t n = 0;
            while (j < format.size() && format[j] >= '0' && format[j] <= '9') n = n * 10 + (format[j++] - '0');
            if (j > i && j < format.size() && format[j] == '$' && n >= 1) {
                argIndex = n - 1;
                positional = true;
                i = j + 1;
            }
        }
        // Flags, width and precision go on to snprintf as they are.
        std::string spec;
        while (i < format.size() && std::string_view("-+ #0123456789.").find(format[i]) != std::string_view::npos)
            spec += format[i++];
        while (i < format.size() && (format[i] == 'l' || format[i] == 'h' || format[i] == 'q' || format[i] == 'z'))
            ++i;
        if (i >= format.size()) {
            out.append(format.substr(start));
            break;
        }
        char conv = format[i];
        const FormatArg* arg = argIndex < args.size() ? &args[argIndex] : nullptr;
        if (!positional) ++next;
        switch (conv) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X': {
                std::int64_t v = 0;
                if (arg) {
                    if (auto* p = std::get_if<std::int64_t>(arg)) v = *p;
                    else if (auto* d = std::get_if<double>(arg)) v = static_cast<std::int64_t>(*d);
                    else v = std::strtoll(std::get<std::string>(*arg).c_str(), nullptr, 10);
                }
                out += arg ? formatInteger(spec, conv, v) : std::string();
                break;
            }
            case 'f':
            case 'g':
            case 'e': {
                double v = 0;
                if (arg) {
                    if (auto* d = std::get_if<double>(arg)) v = *d;
                    else if (auto* p = std::get_if<std::int64_t>(arg)) v = double(*p);
                    else v = std::strtod(std::get<std::string>(*arg).c_str(), nullptr);
                }
                out += arg ? formatDouble(spec, conv, v) : std::string();
                break;
            }
            case '@':
            case 's':
                if (arg) out += describe(*arg);
                break;
            default:
                // Unknown conversion: kept as written, consuming nothing.
                out.append(format.substr(start, i - start + 1));
                if (!positional) --next;
                break;
        }
    }
    return out;
}

}  // namespace ui
