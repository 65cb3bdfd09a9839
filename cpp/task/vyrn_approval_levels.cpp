/*
 * Maps a scenario key to its number of approval levels: exact, case-sensitive matches come first,
 * then a number read from the key itself, then 1.
 */
#include "task/vyrn_approval_levels.h"

int approvalLevelsForKey(const QString& key)
{
    // The scenario keys as approval_request.approval_scenario spells them, and the older spellings.
    if (key == QLatin1String("send.cross_node") || key == QLatin1String("task.send.cross_node") ||
        key == QLatin1String("send.object_storage") || key == QLatin1String("send.cross_node.overseas") ||
        key == QLatin1String("task.send.cross_node.overseas"))
        return 2;
    if (key == QLatin1String("file.extract") || key == QLatin1String("file.extract.share"))
        return 3;
    QString rest = key;
    // "Level2" leaves "2" and gives 2; "level5" leaves 5, out of range, and gives 1.
    rest.remove(QStringLiteral("level"), Qt::CaseInsensitive);
    bool ok = false;
    const int n = rest.toInt(&ok, 10);
    if (ok && n >= 1 && n <= 3)
        return n;
    return 1;
}
