#include "jsontext.h"

#include <QJsonParseError>

#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using Json = nlohmann::json;

// Tracks the keys of every open object; stops at the first one given twice,
// and at the first level past the deepest one taken: every open object costs
// a set, so a text of nothing but openings must not be walked to its end.
class RepeatedKeyFinder : public nlohmann::json_sax<Json>
{
public:
    std::string repeated;
    std::string error;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override
    {
        if (!enter())
            return false;
        m_keys.emplace_back();
        return true;
    }
    bool key(string_t &name) override
    {
        if (m_keys.back().insert(name).second)
            return true;
        repeated = name;
        return false;
    }
    bool end_object() override
    {
        m_keys.pop_back();
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override
    {
        --m_depth;
        return true;
    }
    bool
    parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e) override
    {
        error = e.what();
        return false;
    }

private:
    bool enter()
    {
        if (++m_depth <= JsonText::kMaxDepth)
            return true;
        error = "nested deeper than " + std::to_string(JsonText::kMaxDepth) + " levels";
        return false;
    }

    std::vector<std::unordered_set<std::string>> m_keys;
    int m_depth = 0;
};

} // namespace

bool JsonText::mayNest(const QByteArray &utf8)
{
    // Without a second '{' and without any '[' nothing is nested, whatever
    // the strings hold; every message of the protocol is such a text. The C
    // library's search: Qt 5's goes byte by byte through every message.
    const char *begin = utf8.constData();
    const char *end = begin + utf8.size();
    if (std::memchr(begin, '[', size_t(end - begin)))
        return true;
    const auto *first = static_cast<const char *>(std::memchr(begin, '{', size_t(end - begin)));
    return first && std::memchr(first + 1, '{', size_t(end - first - 1));
}

std::optional<QString> JsonText::repeatedKey(const QByteArray &utf8, QString *error)
{
    RepeatedKeyFinder finder;
    const bool whole = Json::sax_parse(utf8.constData(), utf8.constData() + utf8.size(), &finder);
    if (!finder.repeated.empty())
        return QString::fromStdString(finder.repeated);
    if (!whole) {
        if (error)
            *error = QString::fromStdString(finder.error);
        return std::nullopt;
    }
    return QString();
}

std::optional<QJsonDocument> JsonText::parse(const QByteArray &utf8, QString *error)
{
    if (mayNest(utf8)) {
        const std::optional<QString> repeated = repeatedKey(utf8, error);
        if (!repeated)
            return std::nullopt;
        if (!repeated->isNull()) {
            if (error)
                *error = QStringLiteral("the key \"%1\" is given twice in one object")
                                 .arg(*repeated);
            return std::nullopt;
        }
    }
    QJsonParseError parseError;
    QJsonDocument document = QJsonDocument::fromJson(utf8, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = parseError.errorString();
        return std::nullopt;
    }
    return document;
}
