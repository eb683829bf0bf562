/*
 * Turns a file's table rows into the dispatcher's group form, dropping each row's kind and keeping
 * their order.
 */
#include "BrevantaService/TwainTaskCommandRows.h"

namespace commandrows {

SCommandGroup MakeGroup(const char* group, const std::vector<SRow>& rows) {
    SCommandGroup made{group, {}};
    made.rows.reserve(rows.size());
    for (const SRow& row : rows) made.rows.push_back(SCommandRow{row.name, row.handler});
    return made;
}

}  // namespace commandrows
