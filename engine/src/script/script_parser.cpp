// Parser of the script language: statements separated by ';' or newlines,
// expressions by precedence (or, and, comparison, bit operators, + -,
// * / \ %, pair, unary, postfix), function literals, lambdas, meta code and
// queries. Inside parentheses and brackets newlines are ignored; inside a
// block they separate statements again.
#include <set>

#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/scalar.h"
#include "script/script_ast.h"
#include "script/script_depth.h"

namespace krv {
namespace script {

namespace {

// Turns a token list into the syntax tree by recursive descent: parseProgram reaches it through
// program() and parseExpressionText through singleExpression(). A statement tries an assignment
// first and falls back to an expression, which runs down one method per precedence level to
// postfix(primary()). The methods share a cursor and two pieces of context that callers set and
// put back: a stack saying whether newlines count, and the stack size at which '>' closes meta
// code. The free functions at the end split constant vectors, fold negated literals and free deep
// trees without recursion.
class Parser {
public:
    // The token list must end with an End token. The look-ahead loops have no bounds check and
    // stop there, and closing() uses the last index as its "not found" answer.
    explicit Parser(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

    // With false, a '}' does not end the list: a stray one reaches statement() and fails there as
    // an unexpected token. Text that holds only separators gives an empty result.
    std::vector<NodePtr> program() {
        std::vector<NodePtr> out = statements(false);
        if (peekRaw().type != TokenType::End) fail(peekRaw(), "Unexpected " + describe(peekRaw()));
        return out;
    }

    // One expression (an '=' compares); only separators may follow it.
    NodePtr singleExpression() {
        // Newlines count here, so `a` and `b` on two lines fail at `b`, while a line break inside
        // parentheses is still allowed because those push their own scope.
        NewlineScope scope(*this, false);
        while (peekRaw().type == TokenType::Newline || isOp(peekRaw(), ";")) ++pos_;
        if (peekRaw().type == TokenType::End) fail(peekRaw(), "Expected an expression but found end of script");
        NodePtr node = expression();
        while (peekRaw().type == TokenType::Newline || isOp(peekRaw(), ";")) ++pos_;
        if (peekRaw().type != TokenType::End) fail(peekRaw(), "Unexpected " + describe(peekRaw()));
        return node;
    }

private:
    // ---- token access ----------------------------------------------------------------

    bool newlinesIgnored() const { return !nlStack_.empty() && nlStack_.back(); }

    // Finds the next token that matters without moving the cursor. Because peeking leaves skipped
    // newlines unconsumed, a construct that ignores newlines can end, drop its scope, and still
    // leave the newline for statements() to see as a separator.
    size_t nextIndex() const {
        size_t i = pos_;
        if (newlinesIgnored()) {
            while (toks_[i].type == TokenType::Newline) ++i;
        }
        return i;
    }
    const Token& peek() const { return toks_[nextIndex()]; }
    // Looks one token past the next one and stays on End when the next token is already End, so
    // the index cannot run off the list.
    const Token& peekAfter() const {
        size_t i = nextIndex();
        if (toks_[i].type == TokenType::End) return toks_[i];
        ++i;
        if (newlinesIgnored()) {
            while (toks_[i].type == TokenType::Newline) ++i;
        }
        return toks_[i];
    }
    // The token k places after the next one.
    const Token& peekAhead(size_t k) const {
        // Here 0 means the same token as peek(). In `update t set`, 1 gives `t` and 2 gives `set`.
        size_t i = nextIndex();
        for (; k > 0 && toks_[i].type != TokenType::End; --k) {
            ++i;
            if (newlinesIgnored()) {
                while (toks_[i].type == TokenType::Newline) ++i;
            }
        }
        return toks_[i];
    }
    // Reads the token at the cursor even if it is a newline. Code that checks for statement
    // separators uses this, since peek() may step over them.
    const Token& peekRaw() const { return toks_[pos_]; }
    // Consumes the next token, along with newlines before it when those are ignored. End is not
    // consumed, so repeated calls at the end keep returning it. The reference points into toks_,
    // which parsing does not change.
    const Token& advance() {
        pos_ = nextIndex();
        const Token& t = toks_[pos_];
        if (t.type != TokenType::End) ++pos_;
        return t;
    }
    // Steps over newlines whatever the current mode. Called after a binary operator, it lets `a +`
    // continue on the next line; an operator that starts a line does not continue the previous
    // one, so `a` followed by a line `- b` is two statements.
    void skipNewlines() {
        while (toks_[pos_].type == TokenType::Newline) ++pos_;
    }
    bool isOp(const Token& t, const char* text) const { return t.type == TokenType::Op && t.text == text; }
    bool isName(const Token& t, const char* text) const { return t.type == TokenType::Name && t.text == text; }
    bool peekOp(const char* text) const { return isOp(peek(), text); }
    bool peekName(const char* text) const { return isName(peek(), text); }

    static std::string describe(const Token& t) {
        switch (t.type) {
            case TokenType::End: return "end of script";
            case TokenType::Newline: return "end of line";
            default: return "'" + t.text + "'";
        }
    }
    [[noreturn]] void fail(const Token& at, const std::string& message) const {
        throw ScriptError(message + positionText(at.line, at.column));
    }
    const Token& expectOp(const char* text) {
        if (!peekOp(text)) fail(peek(), std::string("Expected '") + text + "' but found " + describe(peek()));
        return advance();
    }
    std::string expectName(const char* what) {
        const Token& t = peek();
        if (t.type != TokenType::Name || reserved(t.text)) {
            fail(t, std::string("Expected ") + what + " but found " + describe(t));
        }
        return advance().text;
    }
    // These words cannot name a variable, parameter, column or alias read by expectName. Words
    // such as `in`, `from`, `where`, `and` and `update` are not listed: they have a meaning only
    // where the grammar looks for them, and are plain names elsewhere.
    static bool reserved(const std::string& word) {
        static const char* const words[] = {"def", "return", "if", "else", "for", "break", "continue",
                                            "true", "false", "NULL", "select", "exec"};
        for (const char* w : words) {
            if (word == w) return true;
        }
        return false;
    }

    NodePtr make(NodeKind kind, const Token& at) { return std::make_shared<Node>(kind, at); }
    // Sets the node's end to the end of the last token consumed, so call it after everything that
    // belongs to the node has been read. Newlines just before the cursor are passed over, so they
    // do not stretch the node's span.
    void close(const NodePtr& node) {
        size_t last = pos_;
        while (last > 0 && toks_[last - 1].type == TokenType::Newline) --last;
        if (last > 0) node->end = toks_[last - 1].end;
    }

    // Sets the newline mode for the lifetime of the object. The destructor also runs when an error
    // passes through, which tryAssignment needs because it goes on parsing after catching one. The
    // stack's size matters too: metaDepth_ is compared with it, so adding or removing a scope
    // changes where a '>' closes meta code.
    struct NewlineScope {
        NewlineScope(Parser& p, bool ignored) : parser(p) { parser.nlStack_.push_back(ignored); }
        ~NewlineScope() { parser.nlStack_.pop_back(); }
        Parser& parser;
    };

    // ---- statements ------------------------------------------------------------------

    std::vector<NodePtr> statements(bool inBlock) {
        // Repeats: skip separators, stop at the end, read a statement, then require a separator,
        // the end, or '}' in a block. The last check refuses two statements on one line without
        // ';', so `if (a) {b} c` fails at `c`.
        std::vector<NodePtr> out;
        while (true) {
            while (peekRaw().type == TokenType::Newline || isOp(peekRaw(), ";")) ++pos_;
            const Token& t = peekRaw();
            if (t.type == TokenType::End || (inBlock && isOp(t, "}"))) break;
            out.push_back(statement());
            const Token& after = peekRaw();
            if (after.type == TokenType::Newline || isOp(after, ";") || after.type == TokenType::End ||
                (inBlock && isOp(after, "}"))) {
                continue;
            }
            fail(after, "Unexpected " + describe(after));
        }
        return out;
    }

    NodePtr block() {
        // Makes newlines separate statements again, even when the block belongs to a function
        // literal inside call parentheses. This is in force before '{' is read, so callers must
        // skip newlines in front of the brace themselves.
        NewlineScope scope(*this, false);
        const Token& open = expectOp("{");
        NodePtr node = make(NodeKind::Block, open);
        node->kids = statements(true);
        if (!isOp(peekRaw(), "}")) fail(peekRaw(), "Expected '}' but found " + describe(peekRaw()));
        ++pos_;
        close(node);
        return node;
    }

    // The body of an if, else or for: a block or a single statement, which may start on the next
    // line. An empty body is refused, as in `if (a);`, because ';' starts no statement.
    NodePtr body() {
        skipNewlines();
        if (peekOp("{")) return block();
        NewlineScope scope(*this, false);
        return statement();
    }

    NodePtr statement() {
        if (++depth_ > MAX_DEPTH || belowStackFloor(stackFloor_)) fail(peek(), "The statement is nested too deeply");
        // Undoes the increment on every way out, exceptions included, since the function returns
        // from many places.
        struct Leave {
            size_t& depth;
            ~Leave() { --depth; }
        } leave{depth_};
        NewlineScope scope(*this, false);
        const Token& t = peek();
        if (t.type == TokenType::Op && t.text == "{") return block();
        if (t.type != TokenType::Name) return expressionStatement();
        // A `def` followed by a name defines a function. Without a name it is a function literal,
        // and control falls through to expressionStatement(), where namePrimary() reads it.
        if (t.text == "def" && peekAfter().type == TokenType::Name) {
            Token at = advance();
            NodePtr node = make(NodeKind::Def, at);
            node->func = std::make_shared<FunctionDecl>();
            node->func->name = expectName("a function name");
            node->func->params = params();
            skipNewlines();
            node->func->body = block();
            // Must come after both the parameters and the body are read, since it collects names
            // from the one and removes those of the other.
            noteNames(*node->func);
            close(node);
            return node;
        }
        if (t.text == "return") {
            Token at = advance();
            NodePtr node = make(NodeKind::Return, at);
            const Token& n = peekRaw();
            // A bare return has no kids. The raw token is tested so that a newline ends it: an
            // expression on the line after `return` is a statement of its own.
            if (!(n.type == TokenType::Newline || n.type == TokenType::End || isOp(n, ";") || isOp(n, "}"))) {
                node->kids.push_back(expression());
            }
            close(node);
            return node;
        }
        if (t.text == "if") {
            Token at = advance();
            NodePtr node = make(NodeKind::If, at);
            {
                // Line breaks are allowed inside the condition's parentheses. The scope ends
                // before the body is read, so there newlines separate statements again.
                NewlineScope inner(*this, true);
                expectOp("(");
                node->kids.push_back(expression());
                expectOp(")");
            }
            node->kids.push_back(body());
            // An else may follow after newlines or ';', so separators are skipped to look for it.
            // When there is none the cursor must go back: otherwise statements() would find the
            // next statement with no separator in front and refuse it. The node has three kids
            // either way, the third null without an else.
            size_t save = pos_;
            while (peekRaw().type == TokenType::Newline || isOp(peekRaw(), ";")) ++pos_;
            if (isName(peekRaw(), "else")) {
                ++pos_;
                node->kids.push_back(body());
            } else {
                pos_ = save;
                node->kids.push_back(nullptr);
            }
            close(node);
            return node;
        }
        if (t.text == "for") {
            Token at = advance();
            NodePtr node = make(NodeKind::For, at);
            {
                NewlineScope inner(*this, true);
                expectOp("(");
                // The variable is read as a name rather than through expression(), which would
                // take `x in xs` as one membership test and leave no `in` to find.
                node->name = expectName("a loop variable");
                if (!peekName("in")) fail(peek(), "Expected 'in' but found " + describe(peek()));
                advance();
                node->kids.push_back(expression());
                expectOp(")");
            }
            node->kids.push_back(body());
            close(node);
            return node;
        }
        if (t.text == "break" || t.text == "continue") {
            Token at = advance();
            NodePtr node = make(t.text == "break" ? NodeKind::Break : NodeKind::Continue, at);
            return node;
        }
        if (!reserved(t.text)) {
            NodePtr assignment = tryAssignment();
            if (assignment) return assignment;
        }
        return expressionStatement();
    }

    NodePtr expressionStatement() {
        // The start is noted before parsing because the tree keeps no trace of parentheses. In
        // `(f(1)[0] = 2)` the statement starts at '(' and the index expression one token later, so
        // refuseUnwritableTarget() lets it stand as a comparison.
        const size_t begin = peek().begin;
        NodePtr e = expression();
        refuseUnwritableTarget(e, begin);
        return e;
    }

    // NAME = expr, or a target NAME followed by index steps [expr] and
    // attribute steps .name, then = expr: NAME[i] = v, NAME.a = v, and for
    // two steps or more (y[0][1] = v, d["k"][0] = v, ctx.a[0] = v) a
    // nested assignment. Null (and nothing consumed) otherwise.
    NodePtr tryAssignment() {
        // Reads ahead on trial, because `x[0]` may begin an assignment or an expression, and this
        // is known only at the token after the last step. Each way of giving up after that
        // restores the saved position, and statement() then reads the same tokens as an
        // expression. `x[0] == 1` ends up there, since `==` is a different token from `=`.
        size_t save = pos_;
        Token at = peek();
        if (!isOp(peekAfter(), "=") && !isOp(peekAfter(), "[") && !isOp(peekAfter(), ".")) return nullptr;
        advance();
        NodePtr target = make(NodeKind::Var, at);
        target->name = at.text;
        std::vector<NodePtr> steps;  // the Index and Member nodes, outermost last
        try {
            while (true) {
                const Token& t = peek();
                if (isOp(t, "[")) {
                    // Each step wraps the target so far and takes over its start, so for `y[0][1]`
                    // the outer node holds the node of `y[0]` and spans the text from `y` on.
                    NodePtr index = make(NodeKind::Index, t);
                    index->begin = target->begin;
                    index->line = target->line;
                    index->column = target->column;
                    index->kids.push_back(target);
                    {
                        NewlineScope inner(*this, true);
                        advance();
                        index->kids.push_back(expression());
                        expectOp("]");
                    }
                    close(index);
                    target = index;
                } else if (isOp(t, ".") && peekAfter().type == TokenType::Name && !isOp(peekAhead(2), "(")) {
                    NodePtr member = make(NodeKind::Member, t);
                    member->begin = target->begin;
                    member->line = target->line;
                    member->column = target->column;
                    member->kids.push_back(target);
                    advance();
                    member->name = peek().text;
                    advance();
                    close(member);
                    target = member;
                } else {
                    break;
                }
                steps.push_back(target);
            }
        } catch (const RuntimeException&) {
            pos_ = save;
            return nullptr;
        }
        if (!peekOp("=")) {
            pos_ = save;
            return nullptr;
        }
        // The value is read by expression(), where a further '=' compares: `x = y = 1` assigns to
        // x the result of comparing y with 1.
        advance();
        skipNewlines();
        NodePtr node;
        // The shape depends on the number of steps, and the variable's name is in the node's name
        // each time. `x = v` holds the value alone. `x[i] = v` holds i and v. `x.a = v` holds the
        // whole member node and v, and so does a path such as `y[0][1] = v` with its outermost
        // step.
        if (steps.empty()) {
            node = make(NodeKind::Assign, at);
        } else if (steps.size() > 1) {
            node = make(NodeKind::AssignPath, at);
            node->kids.push_back(target);
        } else if (target->kind == NodeKind::Member) {
            node = make(NodeKind::AssignMember, at);
            node->kids.push_back(target);
        } else {
            node = make(NodeKind::AssignIndex, at);
            node->kids.push_back(target->kids[1]);
        }
        node->name = at.text;
        node->kids.push_back(expression());
        close(node);
        return node;
    }

    // A statement `target = value` whose target is not a variable or an
    // element or attribute of one (a literal's or a call's element) reads
    // as a comparison: refused rather than compared and dropped.
    void refuseUnwritableTarget(const NodePtr& e, size_t statementBegin) {
        // An '=' and an '==' both give Op::Eq, so the tree cannot tell them apart. The loop below
        // looks at the tokens between the left side's end and the right side's start: `f(1)[0] =
        // 2` is refused there, while `f(1)[0] == 2` passes.
        if (e->kind != NodeKind::Binary || e->op != Op::Eq) return;
        const Node& left = *e->kids[0];
        if ((left.kind != NodeKind::Index && left.kind != NodeKind::Member) || left.begin != statementBegin) return;
        for (size_t i = 0; i < toks_.size() && toks_[i].begin < e->kids[1]->begin; ++i) {
            const Token& t = toks_[i];
            if (t.begin >= left.end && isOp(t, "="))
                fail(t, "Cannot assign to " + describeTarget(left) +
                            ": only a variable, or an element or attribute of one, can be assigned");
        }
    }
    static std::string describeTarget(const Node& n) {
        const Node* root = &n;
        // Walks down the first kids to what the steps start from, so `[1, 2][0][1]` is described
        // by its vector and not by the inner index.
        while ((root->kind == NodeKind::Index || root->kind == NodeKind::Member) && !root->kids.empty())
            root = root->kids[0].get();
        switch (root->kind) {
            case NodeKind::Literal:
            case NodeKind::Vector: return "an element of a literal";
            case NodeKind::Call: return "an element of a function's result";
            default: return "an element of an expression's value";
        }
    }

    std::vector<ParamDecl> params() {
        NewlineScope scope(*this, true);
        expectOp("(");
        std::vector<ParamDecl> out;
        if (peekOp(")")) {
            advance();
            return out;
        }
        while (true) {
            ParamDecl p;
            p.name = expectName("a parameter name");
            if (peekOp("=")) {
                advance();
                // The '=' was consumed above, so the default is a full expression. A parameter
                // without one keeps a null defaultValue.
                p.defaultValue = expression();
            }
            for (const ParamDecl& q : out) {
                if (q.name == p.name) fail(peek(), "Duplicate parameter '" + p.name + "'");
            }
            out.push_back(std::move(p));
            if (peekOp(",")) {
                advance();
                continue;
            }
            expectOp(")");
            return out;
        }
    }

    // The variable names a function body refers to (see FunctionDecl::names);
    // a nested function's defaults count too (they are evaluated where it is made).
    static void collectNames(const Node* root, std::set<std::string>& out) {
        visitNodes(root, [&out](const Node& n) {
            if (n.kind == NodeKind::Var) out.insert(n.name);
        });
    }
    // Stores the names sorted and without repeats. The parameters are removed but local variables
    // are not: `def f(a) { b = a + c; return b }` gives b and c, b because the return refers to
    // it. A called function counts too, since its name is a Var node.
    static void noteNames(FunctionDecl& decl) {
        std::set<std::string> names;
        collectNames(decl.body.get(), names);
        for (const ParamDecl& p : decl.params) names.erase(p.name);
        decl.names.assign(names.begin(), names.end());
    }

    // ---- expressions -----------------------------------------------------------------

    NodePtr binary(NodeKind kind, Op op, const Token& at, NodePtr left, NodePtr right) {
        // The node is made at the operator token, then its start moves to the left operand, so
        // that with close() its span covers the whole `left op right` text.
        NodePtr node = make(kind, at);
        node->op = op;
        node->begin = left->begin;
        node->line = left->line;
        node->column = left->column;
        node->kids.push_back(std::move(left));
        node->kids.push_back(std::move(right));
        close(node);
        return node;
    }

    // `and` binds tighter than `or`, so `a or b and c` is `a or (b and c)`. The loops here and in
    // the levels below build chains to the left without nesting calls, so a long `a + b + c ...`
    // uses up no depth, though its tree grows one level per operator.
    NodePtr expression() {
        // Bounded nesting keeps deeply nested text from exhausting the stack.
        if (++depth_ > MAX_DEPTH || belowStackFloor(stackFloor_)) fail(peek(), "The expression is nested too deeply");
        struct Leave {
            size_t& depth;
            ~Leave() { --depth; }
        } leave{depth_};
        NodePtr left = andExpr();
        while (peekName("or")) {
            Token at = advance();
            skipNewlines();
            left = binary(NodeKind::Or, Op::None, at, left, andExpr());
        }
        return left;
    }

    NodePtr andExpr() {
        NodePtr left = comparison();
        while (peekName("and")) {
            Token at = advance();
            skipNewlines();
            left = binary(NodeKind::And, Op::None, at, left, comparison());
        }
        return left;
    }

    Op comparisonOp(const Token& t) const {
        if (t.type == TokenType::Op) {
            if (t.text == "==" || t.text == "=") return Op::Eq;
            if (t.text == "!=" || t.text == "<>") return Op::Ne;
            if (t.text == "<") return Op::Lt;
            if (t.text == "<=") return Op::Le;
            // Directly inside `<...>` the stack has the size noted in metaDepth_, so '>' is no
            // operator there and is left to close the code. Within parentheses or brackets the
            // stack is larger and it compares: `<(a > b)>` holds a comparison.
            if (t.text == ">") return metaDepth_ == nlStack_.size() ? Op::None : Op::Gt;
            if (t.text == ">=") return Op::Ge;
        } else if (t.type == TokenType::Name) {
            if (t.text == "lt") return Op::Lt;
            if (t.text == "le") return Op::Le;
            if (t.text == "gt") return Op::Gt;
            if (t.text == "ge") return Op::Ge;
            if (t.text == "in") return Op::In;
        }
        return Op::None;
    }

    // Takes at most one comparison operator. `a < b < c` is therefore not chained: the second '<'
    // is left over, and the caller refuses it.
    NodePtr comparison() {
        NodePtr left = bits();
        Op op = comparisonOp(peek());
        if (op == Op::None) return left;
        Token at = advance();
        skipNewlines();
        return binary(NodeKind::Binary, op, at, left, bits());
    }

    // The three bit operators share one level and group to the left, so `a | b & c` is `(a | b) &
    // c`. They bind tighter than comparisons: `a & b == c` compares `a & b` with c.
    NodePtr bits() {
        NodePtr left = additive();
        while (true) {
            const Token& t = peek();
            Op op = isOp(t, "&") ? Op::BitAnd : isOp(t, "|") ? Op::BitOr : isOp(t, "^") ? Op::BitXor : Op::None;
            if (op == Op::None) return left;
            Token at = advance();
            skipNewlines();
            left = binary(NodeKind::Binary, op, at, left, additive());
        }
    }

    // Each round makes the tree so far the left operand of the next operator, so `10 - 3 - 2` is
    // `(10 - 3) - 2`, which is 5. Parsing the right side by recursion would give 9.
    NodePtr additive() {
        NodePtr left = multiplicative();
        while (true) {
            const Token& t = peek();
            Op op = isOp(t, "+") ? Op::Add : isOp(t, "-") ? Op::Sub : Op::None;
            if (op == Op::None) return left;
            Token at = advance();
            skipNewlines();
            left = binary(NodeKind::Binary, op, at, left, multiplicative());
        }
    }

    NodePtr multiplicative() {
        NodePtr left = pairExpr();
        while (true) {
            const Token& t = peek();
            Op op = isOp(t, "*")    ? Op::Mul
                    : isOp(t, "/")  ? Op::Divide
                    : isOp(t, "\\") ? Op::Ratio
                    : isOp(t, "%")  ? Op::Mod
                                    : Op::None;
            if (op == Op::None) return left;
            Token at = advance();
            skipNewlines();
            left = binary(NodeKind::Binary, op, at, left, pairExpr());
        }
    }

    // A pair binds tighter than arithmetic and takes unary operands: `0:n-1` is `(0:n) - 1`, so
    // the bound needs parentheses, as in `0:(n-1)`, while `-1:5` starts at -1. Pairs do not chain;
    // a second ':' is left to the caller.
    NodePtr pairExpr() {
        NodePtr left = unary();
        if (!peekOp(":")) return left;
        Token at = advance();
        return binary(NodeKind::Binary, Op::Pair, at, left, unary());
    }

    NodePtr unary() {
        if (++depth_ > MAX_DEPTH || belowStackFloor(stackFloor_)) fail(peek(), "The expression is nested too deeply");
        struct Leave {
            size_t& depth;
            ~Leave() { --depth; }
        } leave{depth_};
        // The operand is a unary expression with its postfix steps, so `-x[0]` negates the element
        // and `not a == b` is `(not a) == b`.
        const Token& t = peek();
        bool neg = isOp(t, "-");
        bool negate = isOp(t, "!") || isName(t, "not");
        if (!neg && !negate) return postfix(primary());
        Token at = advance();
        NodePtr operand = unary();
        // A negative number literal is folded into the literal.
        if (neg && operand->kind == NodeKind::Literal) {
            // An empty result means the literal cannot be folded, and a Neg node is built below.
            // Folding repeats from the inside out: in `--5` the inner minus gives the literal -5
            // and the outer one 5.
            if (ConstantSP negated = negatedLiteral(operand->value)) {
                NodePtr lit = make(NodeKind::Literal, at);
                lit->value = negated;
                lit->end = operand->end;
                return lit;
            }
        }
        NodePtr node = make(NodeKind::Unary, at);
        node->op = neg ? Op::Neg : Op::Not;
        node->kids.push_back(operand);
        close(node);
        return node;
    }

    // Applies calls, indexes and attributes from left to right, so `x.f(a).g(b)` becomes `g(f(x,
    // a), b)`. Where newlines count, one ends the loop, and a '(' on the next line starts a new
    // statement; inside parentheses it would be a call.
    NodePtr postfix(NodePtr node) {
        while (true) {
            const Token& t = peek();
            // Must be tested before the general call, because arguments() reads expressions and
            // '*' starts none.
            if (isOp(t, "(") && node->kind == NodeKind::Var && node->name == "count" && isOp(peekAhead(1), "*") &&
                isOp(peekAhead(2), ")")) {
                // count(*): the number of rows; its argument is the name "*".
                NodePtr call = make(NodeKind::Call, t);
                call->begin = node->begin;
                call->line = node->line;
                call->column = node->column;
                call->kids.push_back(node);
                advance();
                NodePtr all = make(NodeKind::Var, advance());
                all->name = "*";
                call->kids.push_back(all);
                advance();
                close(call);
                node = call;
            } else if (isOp(t, "(")) {
                NodePtr call = make(NodeKind::Call, t);
                call->begin = node->begin;
                call->line = node->line;
                call->column = node->column;
                call->kids.push_back(node);
                std::vector<NodePtr> a = arguments("(", ")");
                call->kids.insert(call->kids.end(), a.begin(), a.end());
                close(call);
                node = call;
            } else if (isOp(t, "[")) {
                NodePtr index = make(NodeKind::Index, t);
                index->begin = node->begin;
                index->line = node->line;
                index->column = node->column;
                index->kids.push_back(node);
                {
                    NewlineScope scope(*this, true);
                    advance();
                    // An index holds one expression, so `x[1, 2]` fails at the comma.
                    index->kids.push_back(expression());
                    expectOp("]");
                }
                close(index);
                node = index;
            } else if (isOp(t, ".") && peekAfter().type == TokenType::Name) {
                NodePtr member = make(NodeKind::Member, t);
                member->begin = node->begin;
                member->line = node->line;
                member->column = node->column;
                member->kids.push_back(node);
                advance();
                member->name = peek().text;
                advance();
                close(member);
                node = member;
                // With '(' after the name, the member node only supplies the name, the object and
                // the span, and the call replaces it. Without '(' it stays as an attribute access.
                if (peekOp("(")) {
                    // x.f(a, ...) calls f(x, a, ...)
                    NodePtr call = make(NodeKind::Call, t);
                    call->begin = member->begin;
                    call->line = member->line;
                    call->column = member->column;
                    NodePtr callee = make(NodeKind::Var, t);
                    callee->name = member->name;
                    call->kids.push_back(callee);
                    call->kids.push_back(member->kids[0]);
                    std::vector<NodePtr> a = arguments("(", ")");
                    call->kids.insert(call->kids.end(), a.begin(), a.end());
                    close(call);
                    node = call;
                }
            } else {
                return node;
            }
        }
    }

    // A list of arguments between `open` and `close`; a left-out argument is null.
    std::vector<NodePtr> arguments(const char* open, const char* closeText) {
        NewlineScope scope(*this, true);
        size_t savedMeta = metaDepth_;
        // SIZE_MAX matches no stack size, so a '>' in the arguments compares even when the call
        // stands in meta code. The saved value goes back before each return.
        metaDepth_ = SIZE_MAX;
        expectOp(open);
        std::vector<NodePtr> out;
        if (peekOp(closeText)) {
            advance();
            metaDepth_ = savedMeta;
            return out;
        }
        while (true) {
            // A comma or closing bracket where an argument should start stands for a left-out one:
            // `f(,1)` gives null and 1, and `f(1,)` gives 1 and null. `f()` has returned above
            // with no arguments at all.
            if (peekOp(",") || peekOp(closeText)) {
                out.push_back(nullptr);
            } else {
                out.push_back(expression());
                // `expr as name` names a column of table(...).
                if (std::string(open) == "(" && peekName("as")) {
                    Token at = advance();
                    NodePtr alias = make(NodeKind::Alias, at);
                    alias->name = expectName("a column name");
                    alias->begin = out.back()->begin;
                    alias->kids.push_back(out.back());
                    close(alias);
                    out.back() = alias;
                }
            }
            if (peekOp(",")) {
                advance();
                continue;
            }
            expectOp(closeText);
            metaDepth_ = savedMeta;
            return out;
        }
    }

    // Whether the '(' at the next position closes with ')' followed by '->'.
    bool parenLambdaAhead() {
        // Looks past the matching bracket without moving the cursor, so `(a, b) -> a + b` is known
        // as a lambda before its parameters are read as an expression.
        size_t i = closing(nextIndex());
        if (toks_[i].type == TokenType::End) return false;
        ++i;
        while (toks_[i].type == TokenType::Newline) ++i;
        return isOp(toks_[i], "->");
    }

    // The index of the bracket that closes the one at `open` (any kind of
    // bracket closes any other), or of the End token when none does. Found
    // for all brackets in one pass, on first use: looking ahead afresh at
    // each '(' would read the rest of the text once per level of nesting.
    size_t closing(size_t open) {
        if (closes_.empty()) {
            // The default is the index of End, which stays for unclosed brackets and for tokens
            // that open nothing. For `( a ( b ) )` entry 0 becomes 5 and entry 2 becomes 4. An
            // empty closes_ means not yet computed, so the table is built once and relies on toks_
            // staying as it is.
            closes_.assign(toks_.size(), toks_.size() - 1);
            std::vector<size_t> opened;
            for (size_t i = 0; i < toks_.size(); ++i) {
                const Token& t = toks_[i];
                if (t.type != TokenType::Op || t.text.size() != 1) continue;
                const char c = t.text[0];
                if (c == '(' || c == '[' || c == '{') {
                    opened.push_back(i);
                } else if ((c == ')' || c == ']' || c == '}') && !opened.empty()) {
                    closes_[opened.back()] = i;
                    opened.pop_back();
                }
            }
        }
        return closes_[open];
    }

    NodePtr lambdaBody(const NodePtr& node) {
        // The body is a whole expression and reaches as far as one can: `x -> x > 1 and x < 9` is
        // a single lambda. The caller must have set func and its parameters already, since
        // noteNames() removes them from the names found.
        expectOp("->");
        skipNewlines();
        node->func->lambda = true;
        node->func->body = expression();
        noteNames(*node->func);
        close(node);
        return node;
    }

    NodePtr primary() {
        const Token& t = peek();
        switch (t.type) {
            case TokenType::Literal: {
                NodePtr node = make(NodeKind::Literal, t);
                node->value = t.value;
                advance();
                return node;
            }
            case TokenType::Vector: {
                // A vector literal of constants, made whole by the lexer.
                NodePtr node = make(NodeKind::Vector, t);
                node->value = t.value;
                advance();
                return node;
            }
            case TokenType::Name: return namePrimary();
            case TokenType::Op: break;
            default: fail(t, "Unexpected " + describe(t));
        }
        if (t.text == "(") {
            // Must be decided before the parenthesis is read as grouping: a parameter list such as
            // `(a, b)` or `()` is no expression and would fail below.
            if (parenLambdaAhead()) {
                NodePtr node = make(NodeKind::Function, t);
                node->func = std::make_shared<FunctionDecl>();
                node->func->params = params();
                return lambdaBody(node);
            }
            NewlineScope scope(*this, true);
            size_t savedMeta = metaDepth_;
            metaDepth_ = SIZE_MAX;
            advance();
            NodePtr inner = expression();
            expectOp(")");
            metaDepth_ = savedMeta;
            return inner;
        }
        if (t.text == "[") {
            NodePtr node = make(NodeKind::Vector, t);
            std::vector<NodePtr> items = arguments("[", "]");
            for (const NodePtr& item : items) {
                // arguments() is shared with calls, where a gap is allowed. In a vector a gap is
                // refused, a trailing comma as in `[x,]` included.
                if (!item) fail(t, "Empty element in a vector");
            }
            node->kids = std::move(items);
            close(node);
            return node;
        }
        if (t.text == "<") {
            NodePtr node = make(NodeKind::MetaCode, t);
            advance();
            size_t savedMeta = metaDepth_;
            // Notes the present stack size, so a '>' at this same level ends the code. The old
            // value is kept because meta code can stand inside other meta code. It is restored
            // before '>' is expected, which works on the token itself and not through
            // comparisonOp().
            metaDepth_ = nlStack_.size();
            node->kids.push_back(expression());
            metaDepth_ = savedMeta;
            expectOp(">");
            close(node);
            return node;
        }
        fail(t, "Unexpected " + describe(t));
    }

    NodePtr namePrimary() {
        Token t = peek();
        if (t.text == "true" || t.text == "false") {
            advance();
            NodePtr node = make(NodeKind::Literal, t);
            node->value = new Bool(t.text == "true" ? 1 : 0);
            return node;
        }
        if (t.text == "NULL") {
            advance();
            NodePtr node = make(NodeKind::Literal, t);
            node->value = Expression::null_;
            return node;
        }
        if (t.text == "def") {
            advance();
            NodePtr node = make(NodeKind::Function, t);
            node->func = std::make_shared<FunctionDecl>();
            node->func->params = params();
            skipNewlines();
            node->func->body = block();
            noteNames(*node->func);
            close(node);
            return node;
        }
        if (t.text == "select" || t.text == "exec") return query();
        // These are not reserved, so the following tokens decide: `update t set` starts a
        // statement on rows, while `update(x)` stays a call. The table has to be a single name
        // here, since `set` is looked for exactly two tokens on.
        if (t.text == "update" && peekAhead(1).type == TokenType::Name && isName(peekAhead(2), "set")) return update();
        if (t.text == "delete" && isName(peekAhead(1), "from")) return deleteRows();
        // Comes after the branches for the reserved words that can start an expression, so what is
        // refused here are words such as `else` or `return` in the place of a value.
        if (reserved(t.text)) fail(t, "Unexpected " + describe(t));
        if (isOp(peekAfter(), "->")) {
            advance();
            NodePtr node = make(NodeKind::Function, t);
            node->func = std::make_shared<FunctionDecl>();
            node->func->params.push_back(ParamDecl{t.text, nullptr});
            return lambdaBody(node);
        }
        advance();
        NodePtr node = make(NodeKind::Var, t);
        node->name = t.text;
        return node;
    }

    // ---- queries -----------------------------------------------------------------------

    bool clauseAhead(const char* word) const {
        return peekName(word) && isName(peekAfter(), "by");
    }

    // In meta code a '>' right after the table closes the code
    // (`<select * from t>`); elsewhere in a query it compares.
    NodePtr fromTable(bool closesMeta) {
        const size_t savedMeta = metaDepth_;
        // The caller finds out whether it stands directly in meta code before pushing its own
        // newline scope, because the push changes the stack size. In a top-level `<select * from
        // t>` the code opens at size 1 and the query raises it to 2. Setting metaDepth_ to 2 for
        // the table alone makes the '>' after `t` close the code.
        if (closesMeta) metaDepth_ = nlStack_.size();
        NodePtr from = expression();
        metaDepth_ = savedMeta;
        return from;
    }

    NodePtr query() {
        const bool closesMeta = metaDepth_ == nlStack_.size();
        // Clauses may be spread over lines. A following line that could continue the last
        // expression is read as part of it: after `select * from t`, a line that starts with '('
        // becomes a call of t unless a ';' comes between.
        NewlineScope scope(*this, true);
        Token at = advance();
        NodePtr node = make(NodeKind::Query, at);
        auto q = std::make_shared<QueryDecl>();
        q->exec = at.text == "exec";
        if (peekOp("*")) {
            advance();
            q->selectAll = true;
        } else {
            while (true) {
                // Columns and aliases run in parallel, with an empty string for a column without
                // an alias: `select a as x, b from t` gives the aliases "x" and "". The group keys
                // and their aliases below are kept the same way.
                q->columns.push_back(expression());
                std::string alias;
                if (peekName("as")) {
                    advance();
                    alias = expectName("a column alias");
                }
                q->aliases.push_back(alias);
                if (!peekOp(",")) break;
                advance();
            }
        }
        // Clauses are read in one fixed order: from, where, group by or context by, having, order
        // by, limit. One out of place is not picked up later; it is left to the caller as an
        // unexpected token.
        if (!peekName("from")) fail(peek(), "Expected 'from' but found " + describe(peek()));
        advance();
        q->from = fromTable(closesMeta);
        if (peekName("where")) {
            advance();
            q->where = expression();
        }
        if (clauseAhead("group") || clauseAhead("context")) {
            // The first advance takes `group` or `context` and the second takes `by`.
            // clauseAhead() has checked both words, so neither needs an error here.
            q->contextBy = advance().text == "context";
            advance();
            while (true) {
                q->groupBy.push_back(expression());
                std::string alias;
                if (peekName("as")) {
                    const Token& as = advance();
                    if (q->contextBy) fail(as, "A context by key takes no alias (a group by key does)");
                    alias = expectName("a key alias");
                }
                q->groupAliases.push_back(alias);
                if (!peekOp(",")) break;
                advance();
            }
            if (peekName("having")) {
                advance();
                q->having = expression();
            }
        } else if (peekName("having")) {
            fail(peek(), "A having clause follows a group by or context by clause");
        }
        if (clauseAhead("order")) {
            advance();
            advance();
            while (true) {
                q->orderBy.push_back(expression());
                bool asc = true;
                if (peekName("asc") || peekName("desc")) asc = advance().text == "asc";
                // One flag per sort key, true unless `desc` follows that key: `order by a desc, b`
                // gives false and true.
                q->ascending.push_back(asc);
                if (!peekOp(",")) break;
                advance();
            }
        }
        if (peekName("limit")) {
            advance();
            // A limit is one expression, so a range such as `10:20` arrives as a single pair.
            q->limit = expression();
        }
        node->query = q;
        close(node);
        return node;
    }

    // update t set c = expr, ... [where cond]: the query's aliases name the
    // columns set, its columns give their values.
    NodePtr update() {
        NewlineScope scope(*this, true);
        Token at = advance();
        NodePtr node = make(NodeKind::Update, at);
        auto q = std::make_shared<QueryDecl>();
        q->from = expression();
        if (!peekName("set")) fail(peek(), "Expected 'set' but found " + describe(peek()));
        advance();
        while (true) {
            q->aliases.push_back(expectName("a column name"));
            // The '=' is taken here as the assignment, and a further one in the value compares:
            // `set a = b = 1` stores in a whether b equals 1. Names and values stay in step, the
            // same form sqlUpdateBody builds.
            expectOp("=");
            q->columns.push_back(expression());
            if (!peekOp(",")) break;
            advance();
        }
        if (peekName("where")) {
            advance();
            q->where = expression();
        }
        node->query = q;
        close(node);
        return node;
    }

    // delete from t [where cond]
    NodePtr deleteRows() {
        const bool closesMeta = metaDepth_ == nlStack_.size();
        NewlineScope scope(*this, true);
        Token at = advance();
        advance();  // from
        NodePtr node = make(NodeKind::Delete, at);
        auto q = std::make_shared<QueryDecl>();
        // A delete names no columns, so selectAll is set, as in sqlDeleteBody. The rows are picked
        // by the where condition, which stays null when none is given.
        q->selectAll = true;
        q->from = fromTable(closesMeta);
        if (peekName("where")) {
            advance();
            q->where = expression();
        }
        node->query = q;
        close(node);
        return node;
    }

    // Counts nested calls of statement(), expression() and unary() together, so a parenthesis
    // costs two. At the top level, `(` repeated k times around a value reaches 3 + 2k: 248 give
    // 499 and pass, 249 give 501 and are refused. The stack check can refuse sooner.
    static constexpr size_t MAX_DEPTH = 500;

    // Not changed after construction. Token references held across advance() and the indexes in
    // closes_ depend on that.
    std::vector<Token> toks_;
    size_t pos_ = 0;
    size_t depth_ = 0;
    // Nesting is bounded by MAX_DEPTH and by the thread's stack.
    std::uintptr_t stackFloor_ = stackFloor();
    // The innermost scope's mode is last, true meaning newlines are ignored. When it is empty, as
    // at the start of program(), newlines count.
    std::vector<bool> nlStack_;
    // For each opening bracket, the index of its closing one (see closing()).
    std::vector<size_t> closes_;
    // Nesting depth at which a '>' closes meta code rather than compares.
    size_t metaDepth_ = SIZE_MAX;
};

}  // namespace

// Gives one node per element for both forms of vector: one parsed from expressions has its
// elements as kids already, while one made whole by the lexer has a value and no kids and is split
// here. The new nodes are copies of the vector's node, so they all carry the position of the whole
// vector.
std::vector<NodePtr> vectorElements(const Node& vector) {
    if (!vector.value || !vector.kids.empty()) return vector.kids;
    std::vector<NodePtr> out;
    const INDEX n = vector.value->size();
    out.reserve(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) {
        auto element = std::make_shared<Node>(vector);
        element->kind = NodeKind::Literal;
        element->value = vector.value->get(i);
        out.push_back(std::move(element));
    }
    return out;
}

// An empty pointer tells unary() to keep the minus as an operation. That covers nulls, values that
// are not scalars and types not listed here. A duration keeps its unit and only its count changes
// sign.
ConstantSP negatedLiteral(const ConstantSP& value) {
    if (!value || !value->isScalar() || value->isNull()) return ConstantSP();
    switch (value->getType()) {
        case DT_INT: return new Int(-value->getInt());
        case DT_LONG: return new Long(-value->getLong());
        case DT_DOUBLE: return new Double(-value->getDouble());
        case DT_DURATION:
            return new Duration(static_cast<const Duration*>(value.get())->getUnit(), -value->getInt());
        default: return ConstantSP();
    }
}

// A chain of a hundred thousand additions is parsed in a loop, so MAX_DEPTH does not limit how
// deep its tree gets. Freeing it through nested destructors would take a stack frame or more per
// level; the list uses heap memory instead.
void Node::releaseKids() {
    // Nodes this one alone holds give their kids to the list before they go,
    // so each is freed with no kids left to free in turn.
    std::vector<NodePtr> pending = std::move(kids);
    while (!pending.empty()) {
        NodePtr last = std::move(pending.back());
        pending.pop_back();
        // A use count above 1 means someone else still holds the node, so its kids must stay in
        // place. A node held only here is emptied first, then freed when `last` goes out of scope.
        if (last && last.use_count() == 1 && !last->kids.empty()) {
            for (NodePtr& k : last->kids) pending.push_back(std::move(k));
            last->kids.clear();
        }
    }
}

Program parseExpressionText(const std::string& source) {
    Program program;
    program.source = std::make_shared<const std::string>(source);
    // Gives exactly one statement or throws, so blank text is an error here while parseProgram
    // accepts it. A text such as `a = 1` is a comparison, since assignments are tried only in
    // statement().
    program.statements.push_back(Parser(tokenize(source)).singleExpression());
    return program;
}

Program parseProgram(const std::string& source) {
    Program program;
    // The program holds its own copy of the text, so the caller's string may go away after the
    // call.
    program.source = std::make_shared<const std::string>(source);
    program.statements = Parser(tokenize(source)).program();
    return program;
}

}  // namespace script
}  // namespace krv
