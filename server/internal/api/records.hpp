// The JSON text of the Store's records, members in field order, and of the lists the Store
// answers (an empty list is written as null).
#pragma once

#include <vector>

#include "httpkit/json.hpp"
#include "store/store.hpp"

namespace tavirex::api {

void writeUser(httpkit::JsonWriter& w, const store::User& u);
void writeTeam(httpkit::JsonWriter& w, const store::Team& t);
void writeTeamMember(httpkit::JsonWriter& w, const store::TeamMember& m);
void writeWorkspace(httpkit::JsonWriter& w, const store::Workspace& ws);

template <class T, class F>
void writeList(httpkit::JsonWriter& w, const std::vector<T>& list, F writeOne) {
    if (list.empty()) {
        w.null();
        return;
    }
    w.begin_array();
    for (const auto& item : list) writeOne(w, item);
    w.end_array();
}

}  // namespace tavirex::api
