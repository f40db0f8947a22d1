// The store's association operations: supplemental attributes attached to
// components and parent/child edges, with duplicates refused all or nothing
// and component ids rewritten at both ends.
#include <fmt/format.h>

#include "store/associations.hpp"
#include "store_series_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::series_testing;

// Each test takes a store from the fixture, writes rows built by sa and pc, and reads them back
// through filters built by first and second. must yields the value of a call that should succeed,
// and error_of the error of one that should fail. The expected counts rely on a store that starts
// without associations. Most refusals are followed by a read, to show that the refused call left
// no rows behind or moved none.
class StoreAssociationsTest : public SeriesStoreTest {
 protected:
  // The component is the first end and the attribute the second, which is the order that first()
  // and second() filter on. Ids are not chosen here: the add calls return them.
  static SupplementalAttributeAssociation sa(std::int64_t component, std::string ctype,
                                             std::int64_t attribute, std::string atype) {
    return {component, std::move(ctype), attribute, std::move(atype), std::nullopt};
  }
  // The parent is the first end and the child the second, so first() selects edges by parent and
  // second() by child.
  static ParentChildAssociation pc(std::int64_t parent, std::string ptype, std::int64_t child,
                                   std::string ctype) {
    return {parent, std::move(ptype), child, std::move(ctype), std::nullopt};
  }
  // Sets only first_id. The other fields stay unset and so do not narrow the match.
  static AssociationFilter first(std::int64_t id) {
    AssociationFilter f;
    f.first_id = id;
    return f;
  }
  static AssociationFilter second(std::int64_t id) {
    AssociationFilter f;
    f.second_id = id;
    return f;
  }
};
KB_SERIES_STORE_KINDS(StoreAssociationsTest);

TEST_P(StoreAssociationsTest, BatchOfSupplementalAttributesIsAllOrNothing) {
  Store& s = store();
  // The third row repeats the pair component 1, attribute 10 under other type names. It still
  // counts as a duplicate, because the two ids alone identify an association.
  std::vector<SupplementalAttributeAssociation> batch = {
      sa(1, "Gen", 10, "Outage"), sa(2, "Gen", 10, "Outage"), sa(1, "Generator", 10, "Other")};
  EXPECT_EQ(error_of(s.add_supplemental_attribute_associations(batch)).message(),
            "duplicate association: attribute 10 is already attached to component 1");
  // The first two rows were valid on their own, so a count of 0 shows that they went with the
  // third.
  EXPECT_EQ(must(s.count_supplemental_attribute_associations({})), 0);

  batch.pop_back();
  batch.push_back(sa(2, "Gen", 11, "Geo"));
  const std::vector<std::int64_t> ids = must(s.add_supplemental_attribute_associations(batch));
  ASSERT_EQ(ids.size(), 3u);
  // Ids rise in batch order and the listing follows them, which is why the Geo row added last is
  // listed[2].
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);
  const auto listed = must(s.list_supplemental_attribute_associations({}));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2].id, ids[2]);
  EXPECT_EQ(listed[2].attribute_type, "Geo");
  // An empty batch succeeds and returns no ids.
  EXPECT_TRUE(must(s.add_supplemental_attribute_associations({})).empty());
}

TEST_P(StoreAssociationsTest, SupplementalAttributeQueries) {
  Store& s = store();
  for (const auto& a : {sa(1, "Gen", 10, "Outage"), sa(2, "Gen", 10, "Outage"),
                        sa(2, "Load", 11, "Geo"), sa(3, "Load", 12, "Outage")}) {
    must(s.add_supplemental_attribute_association(a));
  }
  EXPECT_EQ(must(s.count_supplemental_attribute_associations({})), 4);
  // Four rows name three attributes: 10 is attached to components 1 and 2 but counts once.
  EXPECT_EQ(must(s.count_supplemental_attributes({})), 3);
  EXPECT_EQ(must(s.count_components_with_attributes({})), 3);
  EXPECT_EQ(must(s.list_supplemental_attribute_ids(first(2))), (std::vector<std::int64_t>{10, 11}));
  EXPECT_EQ(must(s.list_components_with_attributes(second(10))), (std::vector<std::int64_t>{1, 2}));
  AssociationFilter geo;
  geo.second_types = std::vector<std::string>{"Geo"};
  EXPECT_TRUE(must(s.has_supplemental_attribute_association(geo)));
  // An empty type list matches nothing, whereas an unset one does not filter at all. The same call
  // therefore turns false although four rows exist.
  geo.second_types = std::vector<std::string>{};
  EXPECT_FALSE(must(s.has_supplemental_attribute_association(geo)));
  // This counts associations, not distinct attributes: Outage gets 3 from the pairs 1-10, 2-10 and
  // 3-12, although only two attributes have that type.
  EXPECT_EQ(must(s.supplemental_attribute_counts_by_type()),
            (std::vector<std::pair<std::string, std::int64_t>>{{"Geo", 1}, {"Outage", 3}}));
  EXPECT_EQ(must(s.supplemental_attribute_summary()),
            (std::vector<SupplementalAttributeSummaryRow>{
                {"Geo", "Load", 1}, {"Outage", "Gen", 2}, {"Outage", "Load", 1}}));
  // Removing with a filter that matches nothing is a success with count 0. Attribute 10 then takes
  // two of the four rows, and the empty filter removes the two that are left.
  EXPECT_EQ(must(s.remove_supplemental_attribute_associations(second(99))), 0u);
  EXPECT_EQ(must(s.remove_supplemental_attribute_associations(second(10))), 2u);
  EXPECT_EQ(must(s.remove_supplemental_attribute_associations({})), 2u);
}

TEST_P(StoreAssociationsTest, ReplacingTheComponentOfAttributes) {
  Store& s = store();
  must(s.add_supplemental_attribute_association(sa(1, "Gen", 10, "Outage")));
  must(s.add_supplemental_attribute_association(sa(1, "Gen", 11, "Geo")));
  must(s.add_supplemental_attribute_association(sa(2, "Bus", 12, "Geo")));
  must(s.add_supplemental_attribute_association(sa(3, "Load", 10, "Outage")));

  // Replacing an id by itself reports the two rows that name it and does not take them for
  // duplicates of themselves.
  EXPECT_EQ(must(s.replace_supplemental_attribute_component_id(1, 1)), 2u);
  // Components 1 and 3 both carry attribute 10. Attribute 11 could move without a clash, but the
  // whole replacement is refused, so component 1 still lists both.
  EXPECT_EQ(error_of(s.replace_supplemental_attribute_component_id(1, 3)).message(),
            "duplicate association: component 3 already carries an attribute that component 1 "
            "carries");
  EXPECT_EQ(must(s.list_supplemental_attribute_ids(first(1))), (std::vector<std::int64_t>{10, 11}));

  // The moved rows take the type name component 2 already carries.
  EXPECT_EQ(must(s.replace_supplemental_attribute_component_id(1, 2)), 2u);
  // Covers the two moved rows, which were Gen before, and the row that component 2 had from the
  // start.
  for (const auto& a : must(s.list_supplemental_attribute_associations(first(2)))) {
    EXPECT_EQ(a.component_type, "Bus");
  }
  // Onto an id that occurs nowhere, the rows keep their own type names.
  EXPECT_EQ(must(s.replace_supplemental_attribute_component_id(3, 30)), 1u);
  EXPECT_EQ(must(s.list_supplemental_attribute_associations(first(30))).front().component_type, "Load");
}

TEST_P(StoreAssociationsTest, ParentChildEdges) {
  Store& s = store();
  // The last edge makes component 5 its own parent, which the store accepts.
  const std::vector<ParentChildAssociation> edges = {
      pc(1, "Area", 2, "Bus"), pc(3, "Area", 2, "Bus"), pc(1, "Area", 4, "Bus"), pc(5, "Bus", 5, "Bus")};
  const std::vector<std::int64_t> ids = must(s.add_parent_child_associations(edges));
  EXPECT_EQ(ids.size(), 4u);
  // The edge 1 to 2 exists as Area and Bus. Other type names do not make it a new edge.
  EXPECT_EQ(error_of(s.add_parent_child_association(pc(1, "X", 2, "Y"))).message(),
            "duplicate association: component 1 is already the parent of component 2");
  // Here the pair 8-9 is new to the store and repeats only within the batch. The count of 4 below
  // shows that neither copy was kept.
  std::vector<ParentChildAssociation> with_duplicate = {pc(8, "A", 9, "B"), pc(8, "A", 9, "B")};
  EXPECT_EQ(error_of(s.add_parent_child_associations(with_duplicate)).kind(),
            CoreError::Kind::DuplicateAssociation);
  EXPECT_EQ(must(s.count_parent_child_associations({})), 4);
  EXPECT_EQ(must(s.list_parents(second(2))), (std::vector<std::int64_t>{1, 3}));
  // Component 2 has two parents but is listed once, and the ids come in ascending order.
  EXPECT_EQ(must(s.list_children({})), (std::vector<std::int64_t>{2, 4, 5}));
  EXPECT_TRUE(must(s.has_parent_child_association(first(5))));
  const auto listed = must(s.list_parent_child_associations(first(1)));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, ids[0]);
  EXPECT_EQ(listed[1].child_id, 4);

  AssociationFilter no_types;
  // An empty type list must match nothing on removal too. Treated as unset, it would delete every
  // edge.
  no_types.first_types = std::vector<std::string>{};
  EXPECT_EQ(must(s.remove_parent_child_associations(no_types)), 0u);
  EXPECT_EQ(must(s.remove_parent_child_associations(first(5))), 1u);
}

TEST_P(StoreAssociationsTest, RewritingAComponentIdAtBothEnds) {
  Store& s = store();
  // Component 3 is the parent in the first edge and the child in the second. The third edge exists
  // only to give component 4 a type name.
  must(s.add_parent_child_associations({pc(3, "Area", 7, "Bus"), pc(9, "Zone", 3, "Area"),
                                        pc(4, "Bus", 8, "Load")}));
  EXPECT_EQ(must(s.replace_parent_child_component_id(3, 3)), 2u);
  // 4 already occurs as a parent of type Bus: both rewritten ends take it.
  EXPECT_EQ(must(s.replace_parent_child_component_id(3, 4)), 2u);
  const auto edges = must(s.list_parent_child_associations({}));
  ASSERT_EQ(edges.size(), 3u);
  // The listing keeps insertion order, so edges[0] was 3 to 7 and edges[1] was 9 to 3. Only the
  // end that held 3 changes: component 9 keeps its type Zone.
  EXPECT_EQ(edges[0].parent_id, 4);
  EXPECT_EQ(edges[0].parent_type, "Bus");
  EXPECT_EQ(edges[0].child_type, "Bus");
  EXPECT_EQ(edges[1].child_id, 4);
  EXPECT_EQ(edges[1].child_type, "Bus");
  EXPECT_EQ(edges[1].parent_type, "Zone");
}

TEST_P(StoreAssociationsTest, RewriteThatWouldDuplicateAnEdgeChangesNothing) {
  Store& s = store();
  must(s.add_parent_child_associations({pc(1, "A", 5, "B"), pc(2, "A", 5, "B")}));
  // Rewriting 1 to 2 would turn the edge 1 to 5 into 2 to 5, which already exists.
  EXPECT_EQ(error_of(s.replace_parent_child_component_id(1, 2)).message(),
            "duplicate association: rewriting component 1 to 2 would duplicate an edge");
  EXPECT_EQ(must(s.list_parents(second(5))), (std::vector<std::int64_t>{1, 2}));
}

TEST_P(StoreAssociationsTest, WritesJoinAnOpenTransaction) {
  Store& s = store();
  // Had either write committed on its own, its row would outlive the rollback and its count would
  // be 1.
  must(s.begin_transaction());
  must(s.add_supplemental_attribute_association(sa(1, "Gen", 10, "Outage")));
  must(s.add_parent_child_association(pc(1, "A", 2, "B")));
  must(s.rollback_transaction());
  EXPECT_EQ(must(s.count_supplemental_attribute_associations({})), 0);
  EXPECT_EQ(must(s.count_parent_child_associations({})), 0);
}

TEST_P(StoreAssociationsTest, ReadOnlyStoreRefusesWritesButAnswersReads) {
  if (!on_file()) GTEST_SKIP() << "only a file store opens read-only";
  must(store().add_supplemental_attribute_association(sa(1, "Gen", 10, "Outage")));
  Store& s = reopen(true);
  // The same empty batch succeeds on a writable store, so the refusal does not depend on there
  // being anything to write.
  EXPECT_EQ(error_of(s.add_supplemental_attribute_associations({})).kind(),
            CoreError::Kind::ReadOnlyStore);
  EXPECT_EQ(error_of(s.add_parent_child_association(pc(1, "A", 2, "B"))).kind(),
            CoreError::Kind::ReadOnlyStore);
  EXPECT_EQ(error_of(s.remove_supplemental_attribute_associations({})).kind(),
            CoreError::Kind::ReadOnlyStore);
  // No edge names component 1, yet the call is refused rather than answered with a count of 0.
  EXPECT_EQ(error_of(s.replace_parent_child_component_id(1, 2)).kind(),
            CoreError::Kind::ReadOnlyStore);
  EXPECT_EQ(must(s.count_supplemental_attribute_associations({})), 1);
}

}  // namespace
}  // namespace kestrelbay
