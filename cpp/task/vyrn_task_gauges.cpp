/*
 * Fills the two gauge sets with one SQL query each, both through the same shared query reader.
 */
#include "task/vyrn_task_gauges.h"

bool readTaskGauges(const QSqlDatabase& db, VyrnTaskGauges* out, QString* err)
{
    bool ok = vyrnReadGaugeQuery(
        db, QStringLiteral(
                "SELECT 'waiting_for_approval', COUNT(*), MIN(NULLIF(approval_submitted_at, 0)) FROM task "
                "WHERE approval_status='pending' AND status NOT IN ('F','C') "
                "UNION ALL SELECT 'waiting_for_peer', COUNT(DISTINCT t.id), MIN(d.last_error_at) FROM task t "
                "JOIN xfer_diagnostic d ON d.task_pk=t.id WHERE t.status='W' AND d.worker_state='retry_wait'"),
        1, true, &out->waits, err);
    // The query stands left of `&& ok` so that it still runs after the first one failed; `ok &&
    // ...` would skip it.
    ok = vyrnReadGaugeQuery(db, QStringLiteral("SELECT status, COALESCE(dst_type,''), COUNT(*) FROM task GROUP BY 1, 2"),
                            2, false, &out->byStatus, err) && ok;
    return ok;
}
