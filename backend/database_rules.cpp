/*
 * Loads access rules written as commented JSON and decides with them whether a read or a write on
 * the tree is allowed. Ruleset::parse() reads the text into JValues, buildNode() turns these into
 * RuleNodes, and ruleExpression() parses and type-checks the rules, so a mistake is reported with
 * its line at load time. canRead() and canWrite() walk the RuleNodes from the root along the path,
 * binding wildcards on the way, and eval() runs the expressions against the stored tree and, for
 * writes, a NewTree laid over it. An expression that cannot be evaluated makes its rule false.
 */
#include "backend/database_rules.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <span>
#include <sstream>

#include "platform/foundation/unicode.h"

namespace backend::db {

// ---- rules file: JSON with comments, remembering the line of every value -------

namespace {

// An object's member: a struct rather than std::pair, which clang's library check wants complete while
// JValue is still being defined.
struct JMember;

// Which field counts depends on kind: b for Bool, s for String, members for Object, items for
// Array. A Number carries its kind alone, since no rule may be a number. line is where the value
// starts, so that errors found after reading can still name it.
struct JValue {
    enum class Kind { Null, Bool, Number, String, Object, Array } kind = Kind::Null;
    int line = 1;
    bool b = false;
    std::string s;
    std::vector<JMember> members;
    std::vector<JValue> items;
};

// Members stay in file order. JsonReader refuses a second equal key, so buildNode() and
// Ruleset::parse() never meet duplicates.
struct JMember {
    std::string key;
    JValue value;
};

// Thrown by the reader, the expression parser, the type check and buildNode(), and caught in
// Ruleset::parse(), which turns it into the error text. Loading therefore stops at the first
// error.
struct ParseFailure {
    int line;
    std::string message;
};

// Deeper nesting (of the file's objects and arrays, or of an expression) is refused rather than
// followed down the stack.
constexpr int kMaxRulesNesting = 100;

// Counts one level of nesting while it lives.
class NestingLevel {
public:
    NestingLevel(int& depth, int line) : depth_(depth) {
        if (++depth_ > kMaxRulesNesting) {
            // The destructor does not run when a constructor throws, so the count is taken back
            // here. Level 100 is still accepted, level 101 is refused.
            --depth_;
            throw ParseFailure{line, "nested more than " + std::to_string(kMaxRulesNesting) + " levels deep"};
        }
    }
    ~NestingLevel() { --depth_; }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;

private:
    int& depth_;
};

// Recursive descent over t_, with i_ as the next unread byte and line_ as its line. The reader
// keeps a view, so the text must outlive it, while the JValues it returns own their strings.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : t_(text) {}

    // value() stops right after the value it read, so text behind the closing brace, such as a
    // second object, has to be caught here.
    JValue document() {
        JValue v = value();
        skip();
        if (i_ < t_.size()) fail("unexpected text after the rules object");
        return v;
    }

private:
    [[noreturn]] void fail(const std::string& message) const { throw ParseFailure{line_, message}; }

    // The one place that moves line_ forward. That is enough because string() refuses a raw line
    // break, so line breaks are passed only between values and inside comments.
    void skip() {
        while (i_ < t_.size()) {
            char c = t_[i_];
            if (c == '\n') {
                ++line_;
                ++i_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
            } else if (c == '/' && i_ + 1 < t_.size() && t_[i_ + 1] == '/') {
                while (i_ < t_.size() && t_[i_] != '\n') ++i_;
            } else if (c == '/' && i_ + 1 < t_.size() && t_[i_ + 1] == '*') {
                // line_ moves on inside the comment, so its start is kept: an unclosed comment is
                // reported where it opens and not at the end of the file.
                int start = line_;
                // Both opening characters are passed first, or the opener's star followed by a
                // slash would already close the comment.
                i_ += 2;
                while (i_ + 1 < t_.size() && !(t_[i_] == '*' && t_[i_ + 1] == '/')) {
                    if (t_[i_] == '\n') ++line_;
                    ++i_;
                }
                if (i_ + 1 >= t_.size()) throw ParseFailure{start, "unterminated comment"};
                i_ += 2;
            } else {
                return;
            }
        }
    }

    // Every value is one nesting level: a string inside 99 nested arrays sits at level 100 and is
    // accepted, one array more is refused. The level and v.line are taken after skip(), so blank
    // lines and comments before the value do not shift its line.
    JValue value() {
        skip();
        NestingLevel level(depth_, line_);
        JValue v;
        v.line = line_;
        if (i_ >= t_.size()) fail("unexpected end of the file");
        char c = t_[i_];
        if (c == '{') {
            v.kind = JValue::Kind::Object;
            ++i_;
            skip();
            if (i_ < t_.size() && t_[i_] == '}') {
                ++i_;
                return v;
            }
            for (;;) {
                skip();
                if (i_ >= t_.size() || t_[i_] != '"') fail("expected a quoted key");
                int keyLine = line_;
                std::string key = string();
                // Keys are compared after their escapes are decoded, so a key spelled with a
                // Unicode escape counts as a duplicate of its plain spelling. The failure names
                // the key's own line, which string() cannot have changed.
                for (const auto& m : v.members)
                    if (m.key == key) throw ParseFailure{keyLine, "duplicate key \"" + key + "\""};
                skip();
                if (i_ >= t_.size() || t_[i_] != ':') fail("expected ':' after \"" + key + "\"");
                ++i_;
                v.members.push_back(JMember{std::move(key), value()});
                skip();
                if (i_ < t_.size() && t_[i_] == ',') {
                    // Another member must follow a comma: the loop goes back to expecting a quoted
                    // key, so a trailing comma before the brace is refused.
                    ++i_;
                    continue;
                }
                if (i_ < t_.size() && t_[i_] == '}') {
                    ++i_;
                    return v;
                }
                fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v.kind = JValue::Kind::Array;
            ++i_;
            skip();
            if (i_ < t_.size() && t_[i_] == ']') {
                ++i_;
                return v;
            }
            for (;;) {
                v.items.push_back(value());
                skip();
                if (i_ < t_.size() && t_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (i_ < t_.size() && t_[i_] == ']') {
                    ++i_;
                    return v;
                }
                fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            v.kind = JValue::Kind::String;
            v.s = string();
            return v;
        }
        for (const char* word : {"true", "false", "null"}) {
            // This matches a prefix: of "trueX" the word is taken and the X is left, on which the
            // caller then fails for want of a comma or a closing bracket. Near the end of the text
            // substr() returns less than the word and does not match.
            if (t_.substr(i_, std::string_view(word).size()) == word) {
                i_ += std::string_view(word).size();
                v.kind = word[0] == 'n' ? JValue::Kind::Null : JValue::Kind::Bool;
                v.b = word[0] == 't';
                return v;
            }
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            while (i_ < t_.size() && std::string_view("+-.eE0123456789").find(t_[i_]) != std::string_view::npos) ++i_;
            v.kind = JValue::Kind::Number;
            return v;
        }
        fail(std::string("unexpected character '") + c + "'");
    }

    // Expects i_ on the opening quote and leaves it just after the closing one. Bytes that are not
    // part of an escape are copied unchanged, so UTF-8 text passes through as it is.
    std::string string() {
        ++i_;  // opening quote
        std::string out;
        while (i_ < t_.size() && t_[i_] != '"') {
            char c = t_[i_++];
            if (c == '\n') fail("line break inside a string");
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            // A backslash as the last byte of the text leaves the loop, and the check after it
            // reports the string as unterminated.
            if (i_ >= t_.size()) break;
            char e = t_[i_++];
            switch (e) {
                case 'n':
                    out.push_back('\n');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case '"':
                case '\\':
                case '/':
                    out.push_back(e);
                    break;
                case 'u':
                    pf::unicode::encode(codePoint(), out);
                    break;
                default:
                    fail(std::string("unsupported escape '\\") + e + "'");
            }
        }
        if (i_ >= t_.size()) fail("unterminated string");
        ++i_;
        return out;
    }

    // The four hex digits after "\\u" (and a low surrogate's after a high one).
    std::uint32_t hex4() {
        if (i_ + 4 > t_.size()) fail("a \\u escape needs four hex digits");
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = t_[i_++];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) fail("a \\u escape needs four hex digits");
            v = v * 16 + static_cast<std::uint32_t>(d);
        }
        return v;
    }
    // Joins a surrogate pair into one code point; each half carries ten bits. D83D and DE00 give
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A half without its partner is refused, so encode()
    // is not handed a lone surrogate.
    std::uint32_t codePoint() {
        std::uint32_t v = hex4();
        if (v >= 0xDC00 && v <= 0xDFFF) fail("a \\u escape starts with a low surrogate");
        if (v < 0xD800 || v > 0xDBFF) return v;
        if (t_.substr(i_, 2) != "\\u") fail("a high surrogate without its low one");
        i_ += 2;
        std::uint32_t low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail("a high surrogate without its low one");
        return 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
    }
    std::string_view t_;
    std::size_t i_ = 0;
    int line_ = 1;
    int depth_ = 0;
};

// ---- expressions -----------------------------------------------------------------

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// args holds the children in the order RuleTypeCheck and eval() index them: the target and then
// the arguments for Call, the object for Member, condition, first and second branch for
// Conditional, left and right for Binary. A node owns its children and strings, so the tree does
// not depend on the JSON it was parsed from.
struct Expr {
    enum class Kind { Literal, Variable, Member, Call, Unary, Binary, Conditional, Array } kind = Kind::Literal;
    std::string name;  // variable, member or method name, operator
    // Literal: one of these
    enum class LitKind { Null, Bool, Number, String } lit = LitKind::Null;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<ExprPtr> args;  // operands, call target + arguments, array items
};

ExprPtr make(Expr::Kind kind, std::string name = {}) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->name = std::move(name);
    return e;
}

// Recursive descent from the loosest binding to the tightest: conditional(), binary() through its
// levels, unary(), postfix(), primary(). The text is a view of the JSON string and must live until
// parse() returns. A JSON string here has no raw line break, so the one line given to the
// constructor serves for the errors of the whole expression.
class ExprParser {
public:
    ExprParser(std::string_view text, int line) : t_(text), line_(line) {}

    ExprPtr parse() {
        ExprPtr e = conditional();
        skip();
        // The grammar stops at the first text it cannot use, so leftovers mean an error: "data =
        // 1" ends after data and reports "= 1". At most eight bytes are quoted.
        if (i_ < t_.size()) fail("unexpected '" + std::string(t_.substr(i_, 8)) + "'");
        return e;
    }

private:
    [[noreturn]] void fail(const std::string& message) const {
        throw ParseFailure{line_, "expression \"" + std::string(t_) + "\": " + message};
    }
    void skip() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }
    bool accept(std::string_view op) {
        // White space is passed even when op does not follow; nothing else is consumed then, so
        // callers can try one token after another.
        skip();
        if (t_.substr(i_, op.size()) != op) return false;
        // "=" alone is assignment, never accepted; keep "==" from matching "===" wrongly.
        i_ += op.size();
        return true;
    }
    void expect(std::string_view op) {
        if (!accept(op)) fail("expected '" + std::string(op) + "'");
    }

    // The branches are parsed by conditional() again, which makes the operator group to the right:
    // a ? b : c ? d : e is read as a ? b : (c ? d : e).
    ExprPtr conditional() {
        NestingLevel level(depth_, line_);
        ExprPtr c = binary(0);
        if (!accept("?")) return c;
        auto e = make(Expr::Kind::Conditional);
        e->args.push_back(std::move(c));
        e->args.push_back(conditional());
        expect(":");
        e->args.push_back(conditional());
        return e;
    }

    // Precedence levels, loosest first; longer operators before their prefixes.
    static const std::vector<std::vector<std::string>>& levels() {
        static const std::vector<std::vector<std::string>> l = {
            {"||"}, {"&&"}, {"===", "!==", "==", "!="}, {"<=", ">=", "<", ">"}, {"+", "-"}, {"*", "/", "%"}};
        return l;
    }

    // One more node above the expression parsed so far (a chain of operators or of calls nests
    // as deep as it is long); given back by the caller once the chain ends.
    void chainDeeper(int& chained) {
        // The outer conditional() is level 1, so 98 operators in one chain bring the count to 99
        // and the last operand's unary() to 100; a 99th operator is refused. Without this count a
        // long flat chain would pass, yet build a tree so deep that eval() and the destructors
        // recurse through all of it.
        if (++depth_ > kMaxRulesNesting) fail("nested more than " + std::to_string(kMaxRulesNesting) + " levels deep");
        ++chained;
    }

    // Operands of a level are parsed by the next tighter level, and the loop hangs the tree so far
    // under the new operator as its left side. So 8 - 3 - 2 becomes (8 - 3) - 2 = 3, and 1 + 2 * 3
    // becomes 1 + (2 * 3) = 7.
    ExprPtr binary(std::size_t level) {
        if (level == levels().size()) return unary();
        ExprPtr left = binary(level + 1);
        int chained = 0;
        for (;;) {
            skip();
            std::string found;
            for (const auto& op : levels()[level]) {
                if (t_.substr(i_, op.size()) == op) {
                    // "<" must not eat "<=", "=" alone is not an operator
                    found = op;
                    break;
                }
            }
            if (found.empty()) {
                depth_ -= chained;
                return left;
            }
            chainDeeper(chained);
            if ((found == "==" || found == "!=") && t_.substr(i_, 3) == found + "=") found += "=";
            i_ += found.size();
            // The strict forms are folded into the plain ones, so the type check and eval() know
            // just two equality operators. equal() does not convert between kinds, which makes
            // both spellings mean the same.
            if (found == "===") found = "==";
            if (found == "!==") found = "!=";
            auto e = make(Expr::Kind::Binary, found);
            e->args.push_back(std::move(left));
            e->args.push_back(binary(level + 1));
            left = std::move(e);
        }
    }

    // A sign binds looser than a dot and tighter than the binary operators: -$a.length negates the
    // length, and !$a == $b compares !$a with $b. A pair of parentheses costs two levels, one here
    // and one in conditional(), so 49 nested pairs fit under the limit and a 50th does not.
    ExprPtr unary() {
        skip();
        NestingLevel level(depth_, line_);
        if (i_ < t_.size() && (t_[i_] == '!' || t_[i_] == '-') && t_.substr(i_, 2) != "!=") {
            auto e = make(Expr::Kind::Unary, std::string(1, t_[i_]));
            ++i_;
            e->args.push_back(unary());
            return e;
        }
        return postfix(primary());
    }

    // Wraps e once per name or call, from left to right: data.child('a').val() becomes a call of
    // val whose target is a call of child whose target is data. Whether such a method or property
    // exists is left to RuleTypeCheck.
    ExprPtr postfix(ExprPtr e) {
        int chained = 0;
        for (;;) {
            skip();
            if (accept(".")) {
                chainDeeper(chained);
                std::string name = identifier();
                if (name.empty()) fail("expected a name after '.'");
                skip();
                if (i_ < t_.size() && t_[i_] == '(') {
                    ++i_;
                    auto call = make(Expr::Kind::Call, name);
                    call->args.push_back(std::move(e));
                    skip();
                    if (!accept(")")) {
                        for (;;) {
                            call->args.push_back(conditional());
                            if (accept(")")) break;
                            expect(",");
                        }
                    }
                    e = std::move(call);
                } else {
                    auto m = make(Expr::Kind::Member, name);
                    m->args.push_back(std::move(e));
                    e = std::move(m);
                }
            } else {
                depth_ -= chained;
                return e;
            }
        }
    }

    std::string identifier() {
        skip();
        std::size_t start = i_;
        while (i_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[i_])) || t_[i_] == '_' || t_[i_] == '$'))
            ++i_;
        return std::string(t_.substr(start, i_ - start));
    }

    ExprPtr primary() {
        skip();
        if (i_ >= t_.size()) fail("unexpected end");
        char c = t_[i_];
        if (c == '(') {
            ++i_;
            ExprPtr e = conditional();
            expect(")");
            return e;
        }
        if (c == '[') {
            ++i_;
            auto e = make(Expr::Kind::Array);
            if (!accept("]")) {
                for (;;) {
                    e->args.push_back(conditional());
                    if (accept("]")) break;
                    expect(",");
                }
            }
            return e;
        }
        if (c == '\'' || c == '"') {
            ++i_;
            auto e = make(Expr::Kind::Literal);
            e->lit = Expr::LitKind::String;
            while (i_ < t_.size() && t_[i_] != c) {
                // A backslash keeps the next character as it is, which lets a literal hold its own
                // quote. No letters have a special meaning after it; the JSON string's own escapes
                // were already decoded by JsonReader.
                if (t_[i_] == '\\' && i_ + 1 < t_.size()) ++i_;
                e->s.push_back(t_[i_++]);
            }
            if (i_ >= t_.size()) fail("unterminated string");
            ++i_;
            return e;
        }
        if (std::isdigit(static_cast<unsigned char>(c))) {
            std::size_t start = i_;
            while (i_ < t_.size() && (std::isdigit(static_cast<unsigned char>(t_[i_])) || t_[i_] == '.')) ++i_;
            auto e = make(Expr::Kind::Literal);
            e->lit = Expr::LitKind::Number;
            try {
                e->n = std::stod(std::string(t_.substr(start, i_ - start)));
            } catch (...) {
                fail("bad number");
            }
            return e;
        }
        std::string name = identifier();
        if (name.empty()) fail(std::string("unexpected '") + c + "'");
        auto e = make(Expr::Kind::Literal);
        if (name == "true" || name == "false") {
            e->lit = Expr::LitKind::Bool;
            e->b = name == "true";
            return e;
        }
        // A fresh literal node has LitKind::Null already, so nothing needs to be set.
        if (name == "null") return e;
        static const char* const known[] = {"auth", "now", "root", "data", "newData"};
        bool ok = name[0] == '$';
        for (const char* k : known) ok = ok || name == k;
        if (!ok) fail("unknown variable '" + name + "'");
        // The parser does not know where the rule stands in the tree, so it collects the names,
        // and ruleExpression() checks them against the wildcards above the rule.
        if (name[0] == '$') usedVariables.push_back(name);
        return make(Expr::Kind::Variable, name);
    }

    std::string_view t_;
    int line_;
    std::size_t i_ = 0;
    int depth_ = 0;

public:
    std::vector<std::string> usedVariables;
};

}  // namespace

// ---- rule tree ---------------------------------------------------------------------

struct RuleNode {
    // A rule that was not given stays null. holds() takes null as false, so a missing .read or
    // .write grants nothing, while callers test validate for null first, because a missing
    // .validate must not refuse anything.
    ExprPtr read, write, validate;
    // std::less<> lets child() search with a string_view without building a string for the lookup.
    std::map<std::string, std::unique_ptr<RuleNode>, std::less<>> children;
    std::string wildName;  // "$name" of the wildcard child
    std::unique_ptr<RuleNode> wild;

    // A child named in the rules wins over the wildcard, and then boundName is null because no
    // variable is bound. Otherwise it points to wildName, which lives as long as this node. With
    // neither present the result is null although boundName is not, so the result decides.
    const RuleNode* child(std::string_view key, std::string** boundName) const {
        auto it = children.find(key);
        if (it != children.end()) {
            *boundName = nullptr;
            return it->second.get();
        }
        *boundName = const_cast<std::string*>(&wildName);
        return wild.get();
    }
};

namespace {

// ---- what the language has: checked when the rules load -------------------------------

// The type an expression has before any data is seen; Any where only the data decides (val()).
enum class StaticType { Any, Null, Bool, Number, String, Snapshot, Auth, Token };

const char* typeName(StaticType t) {
    switch (t) {
        case StaticType::Any:
            return "a value";
        case StaticType::Null:
            return "null";
        case StaticType::Bool:
            return "a boolean";
        case StaticType::Number:
            return "a number";
        case StaticType::String:
            return "a string";
        case StaticType::Snapshot:
            return "a snapshot";
        case StaticType::Auth:
            return "auth";
        case StaticType::Token:
            return "auth.token";
    }
    return "a value";
}

struct RuleMethod {
    const char* name;
    std::size_t arguments;  // each a string
    StaticType result;
};

// The hosted language's snapshot and string methods (hasChildren, which also takes an array, apart).
constexpr RuleMethod kSnapshotMethods[] = {
    {"child", 1, StaticType::Snapshot},  {"parent", 0, StaticType::Snapshot}, {"exists", 0, StaticType::Bool},
    {"val", 0, StaticType::Any},         {"hasChild", 1, StaticType::Bool},   {"isString", 0, StaticType::Bool},
    {"isNumber", 0, StaticType::Bool},   {"isBoolean", 0, StaticType::Bool},
};
// callMethod() matches the same names in code of its own. A method added to one of these tables
// needs a branch there too, or the rule loads and then fails whenever it is evaluated.
constexpr RuleMethod kStringMethods[] = {
    {"contains", 1, StaticType::Bool},      {"beginsWith", 1, StaticType::Bool},
    {"endsWith", 1, StaticType::Bool},      {"toLowerCase", 0, StaticType::String},
    {"toUpperCase", 0, StaticType::String}, {"replace", 2, StaticType::String},
};
// In the hosted language but not evaluated here: refused by name rather than as unknown.
constexpr const char* kUnsupportedMethods[] = {"getPriority", "matches"};

// Refuses, when the rules load, what the language does not have: unknown methods and
// properties, wrong argument counts or types, array literals outside hasChildren().
class RuleTypeCheck {
public:
    RuleTypeCheck(std::string_view text, int line) : text_(text), line_(line) {}

    // Any has to pass, since data.val() may well be a boolean once there is data. holds() makes
    // sure at run time that it really is one.
    void rule(const Expr& e) const {
        StaticType t = type(e);
        if (t != StaticType::Bool && t != StaticType::Any) fail(std::string("a rule must be a boolean, not ") + typeName(t));
    }

private:
    [[noreturn]] void fail(const std::string& message) const {
        throw ParseFailure{line_, "expression \"" + std::string(text_) + "\": " + message};
    }

    static const RuleMethod* find(std::span<const RuleMethod> table, const std::string& name) {
        for (const auto& m : table)
            if (name == m.name) return &m;
        return nullptr;
    }

    void stringArgument(const Expr& call, const Expr& arg) const {
        StaticType t = type(arg);
        if (t != StaticType::String && t != StaticType::Any)
            fail(call.name + "() takes a string, not " + typeName(t));
    }

    // Finds the method by the target's static type, then checks the number of arguments and their
    // types. The index into args starts at 1 because args[0] is the target, so a call with two
    // entries has one argument.
    StaticType call(const Expr& e) const {
        StaticType target = type(*e.args[0]);
        std::size_t given = e.args.size() - 1;
        for (const char* name : kUnsupportedMethods)
            if (e.name == name) fail(e.name + "() is not supported here");
        const RuleMethod* m = nullptr;
        if (target == StaticType::Snapshot) {
            if (e.name == "hasChildren") {
                if (given == 0) return StaticType::Bool;
                const Expr& list = *e.args[1];
                if (given != 1 || list.kind != Expr::Kind::Array)
                    fail("hasChildren() takes nothing or one array of child names");
                // The items are checked one by one and the array itself is not passed to type(),
                // which refuses every array it meets; this is what limits array literals to
                // hasChildren().
                for (const auto& item : list.args) stringArgument(e, *item);
                return StaticType::Bool;
            }
            m = find(kSnapshotMethods, e.name);
            if (!m) fail("a snapshot has no method " + e.name + "()");
        } else if (target == StaticType::String || target == StaticType::Any) {
            // Any is treated like a string here, so data.val().contains('x') loads. If the stored
            // value turns out to be something else, callMethod() throws EvalFailure and the rule
            // is false.
            m = find(kStringMethods, e.name);
            if (!m) fail(std::string(target == StaticType::String ? "a string" : "a value") + " has no method " + e.name + "()");
        } else {
            fail(e.name + "() called on " + typeName(target));
        }
        if (given != m->arguments)
            fail(e.name + "() takes " + std::to_string(m->arguments) + " argument" + (m->arguments == 1 ? "" : "s") +
                 ", not " + std::to_string(given));
        for (std::size_t i = 1; i < e.args.size(); ++i) stringArgument(e, *e.args[i]);
        return m->result;
    }

    // Property names of auth are fixed and checked, while those of auth.token are free and give
    // Any. length is accepted on Any as well, since val() may return a string; a snapshot has no
    // properties, so data.length is refused.
    StaticType member(const Expr& e) const {
        StaticType target = type(*e.args[0]);
        if (target == StaticType::Auth) {
            if (e.name == "uid" || e.name == "provider") return StaticType::String;
            if (e.name == "token") return StaticType::Token;
            fail("auth has no property '" + e.name + "'");
        }
        if (target == StaticType::Token) return StaticType::Any;  // claims
        if ((target == StaticType::String || target == StaticType::Any) && e.name == "length") return StaticType::Number;
        fail(std::string(typeName(target)) + " has no property '" + e.name + "'");
    }

    // Works bottom-up and throws at the first error in the subtree. Operands are visited for
    // errors of their own, but are not matched against their operator: 'a' - 1 has type Number
    // here and fails in eval().
    StaticType type(const Expr& e) const {
        switch (e.kind) {
            case Expr::Kind::Literal:
                switch (e.lit) {
                    case Expr::LitKind::Null:
                        return StaticType::Null;
                    case Expr::LitKind::Bool:
                        return StaticType::Bool;
                    case Expr::LitKind::Number:
                        return StaticType::Number;
                    case Expr::LitKind::String:
                        return StaticType::String;
                }
                return StaticType::Any;
            case Expr::Kind::Variable:
                if (e.name == "auth") return StaticType::Auth;
                if (e.name == "now") return StaticType::Number;
                if (e.name == "root" || e.name == "data" || e.name == "newData") return StaticType::Snapshot;
                return StaticType::String;  // a wildcard
            case Expr::Kind::Member:
                return member(e);
            case Expr::Kind::Call:
                return call(e);
            case Expr::Kind::Array:
                fail("an array is allowed only as the argument of hasChildren()");
            case Expr::Kind::Unary:
                type(*e.args[0]);
                return e.name == "!" ? StaticType::Bool : StaticType::Number;
            case Expr::Kind::Conditional: {
                type(*e.args[0]);
                StaticType a = type(*e.args[1]);
                StaticType b = type(*e.args[2]);
                // Branches of different types leave the choice to the data: data.exists() ? 'a' :
                // null is Any, which later allows string methods on it.
                return a == b ? a : StaticType::Any;
            }
            case Expr::Kind::Binary: {
                StaticType a = type(*e.args[0]);
                StaticType b = type(*e.args[1]);
                const std::string& op = e.name;
                if (op == "&&" || op == "||" || op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" ||
                    op == ">=")
                    return StaticType::Bool;
                // One string operand is enough, because eval() then joins both sides as text. Any
                // with Number stays Any, since the unknown side may turn out to be a string.
                if (op == "+") {
                    if (a == StaticType::String || b == StaticType::String) return StaticType::String;
                    if (a == StaticType::Number && b == StaticType::Number) return StaticType::Number;
                    return StaticType::Any;
                }
                return StaticType::Number;
            }
        }
        return StaticType::Any;
    }

    std::string_view text_;
    int line_;
};

// A JSON true or false becomes a literal node without parsing. Text is parsed, then its $names are
// looked up in inScope, and last the types are checked. The scope check has to be here, as
// RuleTypeCheck takes every variable it does not know by name for a wildcard string.
ExprPtr ruleExpression(const JValue& v, const std::string& rule, const std::vector<std::string>& inScope) {
    if (v.kind == JValue::Kind::Bool) {
        auto e = make(Expr::Kind::Literal);
        e->lit = Expr::LitKind::Bool;
        e->b = v.b;
        return e;
    }
    if (v.kind != JValue::Kind::String) throw ParseFailure{v.line, rule + " must be a string or a boolean"};
    ExprParser p(v.s, v.line);
    ExprPtr e = p.parse();
    for (const auto& name : p.usedVariables) {
        bool found = false;
        for (const auto& s : inScope) found = found || s == name;
        if (!found) throw ParseFailure{v.line, rule + ": " + name + " is not a wildcard above this location"};
    }
    RuleTypeCheck(v.s, v.line).rule(*e);
    return e;
}

// Builds one location and recurses into its children, whose depth JsonReader has already limited.
// scope holds one entry per level above and is back at its old length on return; after a throw it
// is not, but Ruleset::parse() drops it then.
std::unique_ptr<RuleNode> buildNode(const JValue& v, std::vector<std::string>& scope) {
    if (v.kind != JValue::Kind::Object) throw ParseFailure{v.line, "a location's rules must be an object"};
    auto node = std::make_unique<RuleNode>();
    for (const auto& [key, child] : v.members) {
        if (key == ".read") {
            node->read = ruleExpression(child, key, scope);
        } else if (key == ".write") {
            node->write = ruleExpression(child, key, scope);
        } else if (key == ".validate") {
            node->validate = ruleExpression(child, key, scope);
        } else if (key == ".indexOn") {
            // Indexes are built on demand by queries; accepted for compatibility.
        } else if (!key.empty() && key[0] == '.') {
            // Names with a leading dot are kept for rules, so a misspelled rule stops the load
            // instead of becoming a child location that never takes effect.
            throw ParseFailure{child.line, "unknown rule \"" + key + "\""};
        } else if (!key.empty() && key[0] == '$') {
            if (node->wild) throw ParseFailure{child.line, "a second wildcard \"" + key + "\" at one location"};
            if (key.size() < 2) throw ParseFailure{child.line, "a wildcard needs a name"};
            // The name is in scope just while the subtree below the wildcard is built. Rules of
            // this location itself cannot use it, wherever they stand in the file.
            scope.push_back(key);
            node->wild = buildNode(child, scope);
            scope.pop_back();
            node->wildName = key;
        } else {
            if (auto bad = validateKey(key)) throw ParseFailure{child.line, "\"" + key + "\" is not a valid key"};
            // A placeholder for a fixed key keeps scope in step with the depth. Being empty, it
            // can equal no $name.
            scope.push_back("");
            node->children[key] = buildNode(child, scope);
            scope.pop_back();
        }
    }
    return node;
}

// ---- evaluation ----------------------------------------------------------------------

// The tree as it would be after a write: the write's nodes over the stored tree. The write's paths are
// searched in key order, so a look costs the depth times a binary search, not a pass over every path (a
// member's update of thousands of paths looks many times per path). Where paths nest, the first in the
// write's order wins at and below it, as a pass in order would find.
class NewTree {
public:
    // Keeps references to root and ops, so both must outlive this object and stay unchanged.
    // Indexes are sorted instead of the pairs, because a pair's place in the write still decides
    // which one wins.
    NewTree(const NodePtr& root, const std::vector<std::pair<Path, NodePtr>>& ops) : root_(root), ops_(ops) {
        sorted_.resize(ops.size());
        for (std::size_t i = 0; i < ops.size(); ++i) sorted_[i] = i;
        // Stable: of equal paths the earliest comes first.
        std::stable_sort(sorted_.begin(), sorted_.end(),
                         [&](std::size_t a, std::size_t b) { return ops_[a].first < ops_[b].first; });
        // A path's descendants follow it in order, so one nested in another sits right after it or after
        // another of its descendants.
        for (std::size_t k = 1; k < sorted_.size() && !nested_; ++k)
            nested_ = ops_[sorted_[k - 1]].first.isAncestorOrEqual(ops_[sorted_[k]].first);
    }

    // Looks for each prefix of p, from the root to p itself, and keeps the smallest index found.
    // With the write a/b, a, a look at a/b/c finds index 1 at prefix a and index 0 at prefix a/b;
    // index 0 wins, and its node is followed down to c.
    NodePtr at(const Path& p) const {
        if (!nested_) return atUnnested(p);
        // The earliest path at or above p.
        std::size_t first = kNone;
        // A longer prefix of p never sorts before a shorter one, so each search can start where
        // the last one ended. After the loop from is the first path not before p, which is what
        // below() expects.
        auto from = sorted_.begin();
        for (std::size_t n = 0; n <= p.size(); ++n) {
            from = std::lower_bound(from, sorted_.end(), n,
                                    [&](std::size_t i, std::size_t len) { return comparePrefix(i, p, len) < 0; });
            if (from != sorted_.end() && comparePrefix(*from, p, n) == 0) first = std::min(first, *from);
        }
        // The last argument is the number of leading keys of p that lie above the write's node, so
        // the walk starts with the key after them.
        if (first != kNone) return getNode(ops_[first].second, p, ops_[first].first.size());
        return below(p, from);
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // No path of the write holds another: at most one is at or above p, the last at or before p in order.
    // The rules look at one written value after another, so the one found last is tried first.
    NodePtr atUnnested(const Path& p) const {
        // Without nesting at most one path is at or above p, so if the remembered one fits, it is
        // the answer and no search is needed.
        if (last_ != kNone && ops_[last_].first.isAncestorOrEqual(p))
            return getNode(ops_[last_].second, p, ops_[last_].first.size());
        // The path just before this position is the one candidate. With the paths a/b and a/d, a
        // look at a/b/c stops at a/d; the one before it, a/b, holds p. Another path between a/b
        // and p would lie below a/b, which nested_ excludes.
        auto after = std::upper_bound(sorted_.begin(), sorted_.end(), p,
                                      [&](const Path& q, std::size_t i) { return q < ops_[i].first; });
        if (after != sorted_.begin() && ops_[*std::prev(after)].first.isAncestorOrEqual(p)) {
            last_ = *std::prev(after);
            return getNode(ops_[last_].second, p, ops_[last_].first.size());
        }
        return below(p, after);
    }

    // None at or above p: the stored node with the paths below it, which follow from `from` on.
    NodePtr below(const Path& p, std::vector<std::size_t>::const_iterator from) const {
        // With no written path under p, the stored node itself is returned. Checker::validBelow()
        // relies on this: it compares the old and the new node to recognise a subtree the write
        // did not touch.
        if (from == sorted_.end() || !p.isAncestorOrEqual(ops_[*from].first)) return getNode(root_, p);
        auto it = merged_.find(p);
        if (it != merged_.end()) return it->second;
        std::vector<std::size_t> under;
        for (auto i = from; i != sorted_.end() && p.isAncestorOrEqual(ops_[*i].first); ++i) under.push_back(*i);
        // Collected in path order, the indexes go back to the write's order before the nodes are
        // set on top of the stored one.
        std::sort(under.begin(), under.end());
        NodePtr base = getNode(root_, p);
        for (std::size_t i : under) setNode(base, ops_[i].first, ops_[i].second, p.size());
        // Kept because several rules may look at the same location, and each merge sets every
        // written path below it anew.
        merged_[p] = base;
        return base;
    }

    // The write's path i against the first len keys of p, in Path's order.
    int comparePrefix(std::size_t i, const Path& p, std::size_t len) const {
        const Path& a = ops_[i].first;
        // Keys are compared one by one, and if all shared ones are equal the shorter side comes
        // first. For a/b and p = a/c, len 1 gives 1 because a/b is longer than the prefix a, and
        // len 2 gives a negative number because b sorts before c.
        const std::size_t common = std::min(a.size(), len);
        for (std::size_t k = 0; k < common; ++k)
            if (int c = a[k].compare(p[k])) return c;
        return a.size() < len ? -1 : a.size() > len ? 1 : 0;
    }

    const NodePtr& root_;
    const std::vector<std::pair<Path, NodePtr>>& ops_;
    std::vector<std::size_t> sorted_;  // indexes into ops_, by path, then by place in the write
    bool nested_ = false;              // a path of the write at or below another
    // Both caches are filled from const methods without a lock, so one NewTree must not be used by
    // several threads at once. canWrite() builds its own for each call.
    mutable std::size_t last_ = kNone;
    mutable std::map<Path, NodePtr> merged_;
};

// The result of one expression node; kind tells which fields count. A Snapshot is a path and a
// flag for the old or new tree, not a node, so child() and parent() can move to places that hold
// no data. Auth, Token and Map carry no content beyond their kind.
struct Value {
    enum class Kind { Null, Bool, Number, String, Snapshot, Auth, Token, Array, Map } kind = Kind::Null;
    bool b = false;
    double n = 0;
    std::string s;
    Path path;           // Snapshot
    bool isNew = false;  // Snapshot of newData
    std::vector<Value> items;

    static Value boolean(bool v) {
        Value r;
        r.kind = Kind::Bool;
        r.b = v;
        return r;
    }
    static Value number(double v) {
        Value r;
        r.kind = Kind::Number;
        r.n = v;
        return r;
    }
    static Value string(std::string v) {
        Value r;
        r.kind = Kind::String;
        r.s = std::move(v);
        return r;
    }
    static Value snapshot(Path p, bool isNew) {
        Value r;
        r.kind = Kind::Snapshot;
        r.path = std::move(p);
        r.isNew = isNew;
        return r;
    }
};

// Ends the evaluation of the whole rule, however deep it is thrown, and holds() turns it into
// false. It has no message because nothing reports it.
struct EvalFailure {};

// What one rule evaluation can see. Most members are references, so a Context must not outlive the
// call it was made for. Checker::rule() fills it by position, which ties it to the order of the
// fields.
struct Context {
    const NodePtr& oldRoot;
    const NewTree* newTree;  // nullptr for reads
    const RuleAuth& auth;
    const std::vector<std::pair<std::string, std::string>>& variables;
    const Path& at;
    std::vector<RuleObservation>* observed = nullptr;  // the looks at the stored tree, when wanted

    NodePtr node(const Value& snap) const {
        // Reads have no new tree, so newData used in a .read rule behaves like a location without
        // data.
        if (snap.isNew) return newTree ? newTree->at(snap.path) : nullptr;
        return getNode(oldRoot, snap.path);
    }
    // Notes a look at the stored tree (newData is not looked at by reads).
    void saw(const Value& snap, const Path& path, RuleObservation::Kind kind, pf::Json seen) const {
        // Looks at newData are left out, because an observation describes the stored tree alone.
        if (observed && !snap.isNew) observed->push_back(RuleObservation{path, kind, std::move(seen)});
    }
};

// What val() and the is... methods look at: the leaf's value, null when absent, {} for a map.
pf::Json leafSeen(const NodePtr& n) {
    if (!n) return nullptr;
    return n->isLeaf() ? n->leafValue() : pf::Json::object();
}

// A location with children becomes a Map without its contents: it differs from null, but equal()
// matches it with nothing. Numbers become double, so integers beyond 2^53 may lose their last
// digits.
Value leafValue(const NodePtr& n) {
    if (!n) return Value{};
    if (!n->isLeaf()) {
        Value v;
        v.kind = Value::Kind::Map;
        return v;
    }
    const pf::Json& j = n->leafValue();
    if (j.is_boolean()) return Value::boolean(j.get<bool>());
    if (j.is_number()) return Value::number(j.get<double>());
    if (j.is_string()) return Value::string(j.get<std::string>());
    return Value{};
}

std::string numberText(double d) {
    // Whole numbers are written without a fraction or exponent, so 3.0 becomes "3". The bound lies
    // below 2^53, where a double still holds each integer exactly and the cast cannot overflow.
    // Other numbers take the stream's default of six significant digits: 1.5 stays "1.5".
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9e15) return std::to_string(static_cast<long long>(d));
    std::ostringstream out;
    out << d;
    return out.str();
}

// The argument is parsed as a relative Path and appended to base. An empty or malformed one fails
// the rule, so child('') is not another way to name the location itself.
Path childPath(const Path& base, const Value& arg) {
    if (arg.kind != Value::Kind::String) throw EvalFailure{};
    auto rel = Path::parse(arg.s);
    if (!rel || rel->empty()) throw EvalFailure{};
    return base.child(*rel);
}

Value eval(const Expr& e, const Context& c);

// Nothing is converted to a boolean: a number, a string or null as a condition fails the whole
// rule. So !data.val() on an absent value is not true; the rule simply does not hold.
bool truthy(const Value& v) {
    if (v.kind != Value::Kind::Bool) throw EvalFailure{};
    return v.b;
}

// Kinds must match, so 1 and '1' differ. auth is Null without a uid and of kind Auth with one,
// which makes auth != null a test for it. Snapshots, maps and arrays equal nothing, not even
// themselves.
bool equal(const Value& a, const Value& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Value::Kind::Null:
            return true;
        case Value::Kind::Bool:
            return a.b == b.b;
        case Value::Kind::Number:
            return a.n == b.n;
        case Value::Kind::String:
            return a.s == b.s;
        default:
            return false;
    }
}

// Evaluates the target and then all arguments before it looks at the method's name. Methods that
// look at the stored tree report the look through Context::saw(), whether the answer is yes or no,
// since either one can decide the rule.
Value callMethod(const Expr& e, const Context& c) {
    Value target = eval(*e.args[0], c);
    std::vector<Value> args;
    for (std::size_t i = 1; i < e.args.size(); ++i) args.push_back(eval(*e.args[i], c));
    const std::string& m = e.name;
    auto want = [&](std::size_t n) {
        if (args.size() != n) throw EvalFailure{};
    };
    if (target.kind == Value::Kind::Snapshot) {
        // child and parent only compute a path; they come before the node is fetched and note no
        // observation, because they learn nothing about the data.
        if (m == "child") {
            want(1);
            return Value::snapshot(childPath(target.path, args[0]), target.isNew);
        }
        if (m == "parent") {
            want(0);
            if (target.path.empty()) throw EvalFailure{};
            return Value::snapshot(target.path.parent(), target.isNew);
        }
        NodePtr n = c.node(target);
        using Look = RuleObservation::Kind;
        auto exists = [&](const Value& rel) {
            Path at = childPath(target.path, rel);
            // The search starts at the target's node, so the keys of target.path are skipped. The
            // observation is noted under the full path, which RuleObservation::look() resolves
            // from the root.
            bool found = getNode(n, at, target.path.size()) != nullptr;
            c.saw(target, at, Look::Exists, found);
            return found;
        };
        if (m == "exists") {
            want(0);
            c.saw(target, target.path, Look::Exists, n != nullptr);
            return Value::boolean(n != nullptr);
        }
        if (m == "val") {
            want(0);
            c.saw(target, target.path, Look::LeafValue, leafSeen(n));
            return leafValue(n);
        }
        if (m == "hasChild") {
            want(1);
            return Value::boolean(exists(args[0]));
        }
        if (m == "hasChildren") {
            if (args.empty()) {
                c.saw(target, target.path, Look::IsInterior, n && !n->isLeaf());
                return Value::boolean(n && !n->isLeaf());
            }
            want(1);
            if (args[0].kind != Value::Kind::Array) throw EvalFailure{};
            // Stops at the first missing name. Names after it are not looked at and not observed,
            // which is right because they had no part in the result.
            for (const auto& key : args[0].items)
                if (!exists(key)) return Value::boolean(false);
            return Value::boolean(true);
        }
        bool leaf = n && n->isLeaf();
        // The type tests share this one observation of the leaf's value. It is enough to repeat
        // any of them, since a value that stayed the same has also kept its type.
        c.saw(target, target.path, Look::LeafValue, leafSeen(n));
        if (m == "isString") return Value::boolean(leaf && n->leafValue().is_string());
        if (m == "isNumber") return Value::boolean(leaf && n->leafValue().is_number());
        if (m == "isBoolean") return Value::boolean(leaf && n->leafValue().is_boolean());
        throw EvalFailure{};
    }
    if (target.kind == Value::Kind::String) {
        // Fetches argument i and fails the rule if it is absent or no string. The type check lets
        // Any through, so a val() passed as an argument may be a number here.
        auto text = [&](std::size_t i) -> const std::string& {
            if (args.size() <= i || args[i].kind != Value::Kind::String) throw EvalFailure{};
            return args[i].s;
        };
        const std::string& s = target.s;
        if (m == "contains") return Value::boolean(s.find(text(0)) != std::string::npos);
        // Searching backwards from position 0 tries that one position and does not scan the rest
        // of the string.
        if (m == "beginsWith") return Value::boolean(s.rfind(text(0), 0) == 0);
        if (m == "endsWith") {
            const std::string& t = text(0);
            return Value::boolean(s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0);
        }
        if (m == "toLowerCase" || m == "toUpperCase") {
            std::string out = s;
            // Works byte by byte; the cast to unsigned char is needed because tolower() and
            // toupper() are undefined for negative values, which bytes above 127 can be as char.
            for (auto& ch : out)
                ch = static_cast<char>(m == "toLowerCase" ? std::tolower(static_cast<unsigned char>(ch))
                                                          : std::toupper(static_cast<unsigned char>(ch)));
            return Value::string(out);
        }
        if (m == "replace") {
            const std::string& from = text(0);
            const std::string& to = text(1);
            // An empty search text would match at every position without moving i, and the loop
            // would never end.
            if (from.empty()) return target;
            std::string out;
            for (std::size_t i = 0; i < s.size();) {
                // Replaces every match from left to right and does not search the inserted text
                // again: 'aaa'.replace('aa', 'b') takes the first two letters, copies the third
                // and gives "ba".
                if (s.compare(i, from.size(), from) == 0) {
                    out += to;
                    i += from.size();
                } else {
                    out.push_back(s[i++]);
                }
            }
            return Value::string(out);
        }
    }
    throw EvalFailure{};
}

// Walks the tree recursively; its depth was limited when the rule was parsed. Type errors the
// load-time check could not see, such as a number where val() was expected to be a string, end in
// EvalFailure.
Value eval(const Expr& e, const Context& c) {
    switch (e.kind) {
        case Expr::Kind::Literal:
            switch (e.lit) {
                case Expr::LitKind::Null:
                    return Value{};
                case Expr::LitKind::Bool:
                    return Value::boolean(e.b);
                case Expr::LitKind::Number:
                    return Value::number(e.n);
                case Expr::LitKind::String:
                    return Value::string(e.s);
            }
            return Value{};
        case Expr::Kind::Variable: {
            const std::string& v = e.name;
            if (v == "auth") {
                // Without a uid auth is null, so auth == null holds, and auth.uid fails the rule
                // in the Member case. An Auth value therefore implies that uid is set, which makes
                // reading *c.auth.uid valid.
                if (!c.auth.uid) return Value{};
                Value a;
                a.kind = Value::Kind::Auth;
                return a;
            }
            if (v == "now") return Value::number(static_cast<double>(c.auth.nowMillis));
            if (v == "root") return Value::snapshot(Path(), false);
            if (v == "data") return Value::snapshot(c.at, false);
            if (v == "newData") return Value::snapshot(c.at, true);
            // Searched from the end, so that where two levels use the same $name the innermost one
            // counts.
            for (auto it = c.variables.rbegin(); it != c.variables.rend(); ++it)
                if (it->first == v) return Value::string(it->second);
            throw EvalFailure{};
        }
        case Expr::Kind::Member: {
            Value target = eval(*e.args[0], c);
            if (target.kind == Value::Kind::Auth) {
                if (e.name == "uid") return Value::string(*c.auth.uid);
                if (e.name == "provider") return Value::string("password");
                if (e.name == "token") {
                    Value t;
                    t.kind = Value::Kind::Token;
                    return t;
                }
                return Value{};
            }
            if (target.kind == Value::Kind::Token) return Value{};  // claims are not carried by connections
            // length counts the bytes of the string, so a character stored as two bytes adds 2.
            if (target.kind == Value::Kind::String && e.name == "length")
                return Value::number(static_cast<double>(target.s.size()));
            throw EvalFailure{};
        }
        case Expr::Kind::Call:
            return callMethod(e, c);
        case Expr::Kind::Array: {
            Value a;
            a.kind = Value::Kind::Array;
            for (const auto& item : e.args) a.items.push_back(eval(*item, c));
            return a;
        }
        case Expr::Kind::Unary: {
            Value v = eval(*e.args[0], c);
            if (e.name == "!") return Value::boolean(!truthy(v));
            if (v.kind != Value::Kind::Number) throw EvalFailure{};
            return Value::number(-v.n);
        }
        case Expr::Kind::Conditional:
            return truthy(eval(*e.args[0], c)) ? eval(*e.args[1], c) : eval(*e.args[2], c);
        case Expr::Kind::Binary: {
            const std::string& op = e.name;
            // The right side is evaluated only if the left one does not settle the result, so auth
            // != null && auth.uid == $id never reaches auth.uid without a login. The order
            // matters: auth.uid == $id || true fails as a whole when auth is null, because the
            // left side throws.
            if (op == "&&") return Value::boolean(truthy(eval(*e.args[0], c)) && truthy(eval(*e.args[1], c)));
            if (op == "||") return Value::boolean(truthy(eval(*e.args[0], c)) || truthy(eval(*e.args[1], c)));
            Value a = eval(*e.args[0], c);
            Value b = eval(*e.args[1], c);
            if (op == "==") return Value::boolean(equal(a, b));
            if (op == "!=") return Value::boolean(!equal(a, b));
            // One string turns + into joining, with the other side written as text: 'n' + 3 gives
            // "n3" and 'n' + null gives "nnull". Snapshots, maps and other kinds have no text form
            // and fail the rule.
            if (op == "+" && (a.kind == Value::Kind::String || b.kind == Value::Kind::String)) {
                auto text = [](const Value& v) -> std::string {
                    if (v.kind == Value::Kind::String) return v.s;
                    if (v.kind == Value::Kind::Number) return numberText(v.n);
                    if (v.kind == Value::Kind::Bool) return v.b ? "true" : "false";
                    if (v.kind == Value::Kind::Null) return "null";
                    throw EvalFailure{};
                };
                return Value::string(text(a) + text(b));
            }
            if (op == "<" || op == "<=" || op == ">" || op == ">=") {
                int cmp;
                if (a.kind == Value::Kind::Number && b.kind == Value::Kind::Number) {
                    cmp = a.n < b.n ? -1 : a.n > b.n ? 1 : 0;
                } else if (a.kind == Value::Kind::String && b.kind == Value::Kind::String) {
                    // Strings are ordered by their bytes, so 'Z' comes before 'a' and '10' before
                    // '9'. A string and a number have no order and fail the rule.
                    cmp = a.s.compare(b.s);
                } else {
                    throw EvalFailure{};
                }
                if (op == "<") return Value::boolean(cmp < 0);
                if (op == "<=") return Value::boolean(cmp <= 0);
                if (op == ">") return Value::boolean(cmp > 0);
                return Value::boolean(cmp >= 0);
            }
            // What is left is arithmetic on two numbers; true + 1 or null - 1 ends here.
            if (a.kind != Value::Kind::Number || b.kind != Value::Kind::Number) throw EvalFailure{};
            if (op == "+") return Value::number(a.n + b.n);
            if (op == "-") return Value::number(a.n - b.n);
            if (op == "*") return Value::number(a.n * b.n);
            if (op == "/") return Value::number(a.n / b.n);
            // The remainder works on fractions and takes the sign of the left side: 5.5 % 2 is 1.5
            // and -5 % 3 is -2.
            return Value::number(std::fmod(a.n, b.n));
        }
    }
    throw EvalFailure{};
}

// The one place that turns a missing rule, a failed evaluation and a result that is no boolean
// into false. Denying is thus the default, and no EvalFailure leaves this function.
bool holds(const ExprPtr& e, const Context& c) {
    if (!e) return false;
    try {
        Value v = eval(*e, c);
        return v.kind == Value::Kind::Bool && v.b;
    } catch (const EvalFailure&) {
        return false;
    }
}

using Variables = std::vector<std::pair<std::string, std::string>>;

// What stays the same over one canRead() or canWrite() call; variables and location are passed for
// each rule. newTree is null for reads, so validBelow() is for writes alone.
struct Checker {
    const NodePtr& oldRoot;
    const NewTree* newTree;
    const RuleAuth& auth;
    std::vector<RuleObservation>* observed = nullptr;

    bool rule(const ExprPtr& e, const Variables& vars, const Path& at) const {
        return holds(e, Context{oldRoot, newTree, auth, vars, at, observed});
    }

    // The .validate rules on and below `at` hold where the new data exists and changed.
    bool validBelow(const RuleNode* rn, const Path& at, Variables& vars) const {
        if (!rn) return true;
        NodePtr after = newTree->at(at);
        // Data that is gone after the write is not validated, so a deletion needs the .write grant
        // and the .validate rules above it, not those at or below the deleted place.
        if (!after) return true;
        NodePtr before = getNode(oldRoot, at);
        // Equal nodes mean the write did not touch this subtree, so stored data is not validated
        // again. Besides saving work, this keeps old data that breaks a newer rule from blocking
        // writes elsewhere.
        if (after == before) return true;
        if (rn->validate && !rule(rn->validate, vars, at)) return false;
        if (after->isLeaf() || (rn->children.empty() && !rn->wild)) return true;
        // Follows the new data and not the rules: a rule below a child that does not exist is
        // never run. To demand a child, a rule on its parent has to use hasChildren() or the like.
        // Children without a rule node are accepted as they are.
        for (const auto& [key, child] : after->children()) {
            std::string* bound = nullptr;
            const RuleNode* crn = rn->child(key, &bound);
            if (!crn) continue;
            if (bound) vars.emplace_back(*bound, key);
            bool ok = validBelow(crn, at.child(key), vars);
            // Taken back before the result is looked at, so that siblings and the caller find vars
            // as it was.
            if (bound) vars.pop_back();
            if (!ok) return false;
        }
        return true;
    }
};

}  // namespace

// Defined here, where RuleNode is complete, as destroying a std::unique_ptr to it requires.
Ruleset::Ruleset() = default;
Ruleset::~Ruleset() = default;

std::shared_ptr<const Ruleset> Ruleset::parse(std::string_view text, std::string* error) {
    try {
        JValue doc = JsonReader(text).document();
        if (doc.kind != JValue::Kind::Object) throw ParseFailure{doc.line, "the file must hold one object"};
        const JValue* rules = nullptr;
        for (const auto& [key, v] : doc.members) {
            if (key != "rules") throw ParseFailure{v.line, "unknown top-level key \"" + key + "\""};
            // Set at most once: other keys are refused just above, and a second "rules" was
            // already refused by JsonReader. The pointer leads into doc, which must stay in place
            // until buildNode() is done.
            rules = &v;
        }
        if (!rules) throw ParseFailure{doc.line, "no \"rules\" object"};
        std::vector<std::string> scope;
        std::shared_ptr<Ruleset> set(new Ruleset());
        set->root_ = buildNode(*rules, scope);
        return set;
    } catch (const ParseFailure& f) {
        if (error) *error = "line " + std::to_string(f.line) + ": " + f.message;
        return nullptr;
    }
}

std::shared_ptr<const Ruleset> Ruleset::load(const std::string& file, std::string* error) {
    std::ifstream in(file);
    if (!in) {
        if (error) *error = file + ": cannot be read";
        return nullptr;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string why;
    auto set = parse(ss.str(), &why);
    if (!set && error) *error = file + ": " + why;
    return set;
}

// Repeats a look that callMethod() noted through Context::saw(). For each Kind it must compute
// exactly what is recorded there, or an unchanged tree would seem to have changed.
pf::Json RuleObservation::look(const NodePtr& root, const Path& path, Kind kind) {
    NodePtr n = getNode(root, path);
    switch (kind) {
        case Kind::Exists:
            return n != nullptr;
        case Kind::IsInterior:
            return n && !n->isLeaf();
        case Kind::LeafValue:
            return leafSeen(n);
    }
    return nullptr;
}

bool RuleObservation::same(const pf::Json& a, const pf::Json& b) { return leafValuesEqual(a, b); }

// Goes from the root to the path and allows the read at the first .read rule that holds. For a/b
// the rules at the root, at a and at a/b are asked in turn; rules below a/b are not. Looks are
// appended to observed, those of rules that did not hold included.
bool Ruleset::canRead(const NodePtr& root, const RuleAuth& auth, const Path& path,
                      std::vector<RuleObservation>* observed) const {
    Variables vars;
    Checker check{root, nullptr, auth, observed};
    const RuleNode* rn = root_.get();
    for (std::size_t i = 0;; ++i) {
        if (rn->read &&
            check.rule(rn->read, vars, Path(std::vector<std::string>(path.keys().begin(), path.keys().begin() + i))))
            return true;
        if (i == path.size()) return false;
        std::string* bound = nullptr;
        rn = rn->child(path[i], &bound);
        // The rules say nothing about this place or what lies below it, and no rule above it held,
        // so the read is denied.
        if (!rn) return false;
        if (bound) vars.emplace_back(*bound, path[i]);
    }
}

// Every path of the write has to pass on its own, and one refusal refuses the whole write. A path
// needs one .write rule that holds at it or above it, and every .validate rule concerned must
// hold. The rules see the tree with all paths of the write applied, not one at a time.
bool Ruleset::canWrite(const NodePtr& root, const RuleAuth& auth,
                       const std::vector<std::pair<Path, NodePtr>>& ops) const {
    NewTree tree(root, ops);
    Checker check{root, &tree, auth};
    // A rule at a location above several written paths holds or not alike for each (the data, the new data
    // and the location's variables are the same): one member's update of her delivery states names
    // thousands of paths below a few conversations, and their rules are evaluated once per location.
    std::map<std::pair<const Expr*, Path>, bool> held;
    auto holds = [&](const ExprPtr& e, const Variables& vars, const Path& at) {
        // With a single path no location comes up twice, so the map would cost more than it saves.
        // A null rule is not cached either; it is false at once.
        if (ops.size() < 2 || !e) return check.rule(e, vars, at);
        auto [it, added] = held.try_emplace({e.get(), at}, false);
        if (added) it->second = check.rule(e, vars, at);
        return it->second;
    };
    for (const auto& [path, node] : ops) {
        Variables vars;
        const RuleNode* rn = root_.get();
        bool granted = false;
        Path at;
        for (std::size_t i = 0; rn; ++i) {
            // Once granted, a .write rule further down is not evaluated: it can neither add to the
            // grant nor take it back.
            if (!granted && holds(rn->write, vars, at)) granted = true;
            // .validate on the ancestors sees the merged new data.
            if (i < path.size() && rn->validate && tree.at(at) && !holds(rn->validate, vars, at)) return false;
            // Leaves rn at the written location's own node, where validBelow() starts, so its
            // .validate is not run twice. If the rules end before the path does, the loop stops
            // with rn null and validBelow() has nothing to check.
            if (i == path.size()) break;
            std::string* bound = nullptr;
            rn = rn->child(path[i], &bound);
            if (bound) vars.emplace_back(*bound, path[i]);
            at = at.child(path[i]);
        }
        // Rules are not filters: .write rules below the written location never grant it.
        if (!granted) return false;
        if (!check.validBelow(rn, path, vars)) return false;
    }
    return true;
}

}  // namespace backend::db
