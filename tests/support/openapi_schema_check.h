// Checks JSON answers against the schemas of docs/openapi.json, so a test can hold a real answer to its
// description: $ref, type, required members, described members, array items, enum and pattern.
#pragma once

#include "zulvas_test_paths.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <utility>

namespace zulvas_test {

// components.schemas of the committed description; empty when the file cannot be read.
inline QJsonObject describedSchemas()
{
    // ZULVAS_SOURCE_DIR has to be a string literal, because it is joined to the rest of the path
    // at compile time.
    QFile file(QStringLiteral(ZULVAS_SOURCE_DIR "/docs/openapi.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Text that is not JSON, or a missing key on the way down, ends in an empty object as well.
    // check() then reports "no schema" for the name it is given instead of passing the value.
    return QJsonDocument::fromJson(file.readAll())
        .object()
        .value(QStringLiteral("components"))
        .toObject()
        .value(QStringLiteral("schemas"))
        .toObject();
}

// Every mismatch of a value with a named schema is one line of check()'s list.
class SchemaCheck {
public:
    explicit SchemaCheck(QJsonObject schemas) : schemas_(std::move(schemas)) {}

    // Wraps the name in a schema holding only a $ref, so that named and nested schemas take the
    // same way through visit(). The name also starts the path in each line, as in
    // "Task.files[0].id: not a string". The list is cleared first, so one object can check many
    // values in turn.
    QStringList check(const QString& name, const QJsonValue& value)
    {
        problems_.clear();
        visit(QJsonObject{{QStringLiteral("$ref"), QStringLiteral("#/components/schemas/") + name}}, value, name);
        return problems_;
    }

private:
    // Walks schema and value together and calls itself for members and items, with `where` growing
    // by ".member" or "[index]". The schema is a copy because a $ref replaces it below. A value of
    // the wrong kind gives one line and is not entered.
    void visit(QJsonObject schema, const QJsonValue& value, const QString& where)
    {
        const QString ref = schema.value(QStringLiteral("$ref")).toString();
        if (!ref.isEmpty()) {
            // The text after the last slash is the key: "#/components/schemas/Task" looks up
            // "Task".
            const QString name = ref.section(QLatin1Char('/'), -1);
            if (!schemas_.contains(name)) {
                problems_ << where + QStringLiteral(": no schema ") + name;
                return;
            }
            schema = schemas_.value(name).toObject();
        }
        const QString type = schema.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("object")) {
            if (!value.isObject()) {
                problems_ << where + QStringLiteral(": not an object");
                return;
            }
            const QJsonObject object = value.toObject();
            // Only presence counts here. A required member that is null passes this loop and is
            // then held to its described type below.
            for (const QJsonValue& required : schema.value(QStringLiteral("required")).toArray()) {
                if (!object.contains(required.toString()))
                    problems_ << where + QStringLiteral(": no member ") + required.toString();
            }
            const QJsonObject properties = schema.value(QStringLiteral("properties")).toObject();
            // Goes through the described members, not those of the value: an absent one is
            // skipped, since the loop above has reported it if it was required, and a member the
            // schema does not describe adds no line.
            for (auto it = properties.constBegin(); it != properties.constEnd(); ++it) {
                if (object.contains(it.key()))
                    visit(it.value().toObject(), object.value(it.key()), where + QLatin1Char('.') + it.key());
            }
        } else if (type == QLatin1String("array")) {
            if (!value.isArray()) {
                problems_ << where + QStringLiteral(": not an array");
                return;
            }
            const QJsonArray items = value.toArray();
            for (qsizetype i = 0; i < items.size(); ++i)
                visit(schema.value(QStringLiteral("items")).toObject(), items[i],
                      where + QStringLiteral("[%1]").arg(i));
        } else if (type == QLatin1String("string")) {
            if (!value.isString()) {
                problems_ << where + QStringLiteral(": not a string");
                return;
            }
            const QString pattern = schema.value(QStringLiteral("pattern")).toString();
            // hasMatch() is satisfied by a match anywhere in the text, so a pattern covers the
            // whole string only if it carries its own anchors.
            if (!pattern.isEmpty() && !QRegularExpression(pattern).match(value.toString()).hasMatch())
                problems_ << where + QStringLiteral(": does not match ") + pattern;
            const QJsonArray values = schema.value(QStringLiteral("enum")).toArray();
            if (!values.isEmpty() && !values.contains(value))
                problems_ << where + QStringLiteral(": not one of the listed values");
        } else if (type == QLatin1String("integer")) {
            // Qt reports each JSON number as a double, so whole numbers are told by a round trip
            // through qint64: 3.0 comes back equal and passes, 3.5 comes back as 3 and is
            // reported.
            if (!value.isDouble() || value.toDouble() != double(qint64(value.toDouble())))
                problems_ << where + QStringLiteral(": not an integer");
        } else if (type == QLatin1String("number")) {
            if (!value.isDouble())
                problems_ << where + QStringLiteral(": not a number");
        } else if (type == QLatin1String("boolean")) {
            if (!value.isBool())
                problems_ << where + QStringLiteral(": not a boolean");
        }
    }

    QJsonObject schemas_;
    QStringList problems_;
};

}  // namespace zulvas_test
