"""Storage table names are literal paths: pattern characters name files, they match none."""

import pytest
from vantel_kep_utils.joblib.utils.db_utils import DbUtils

pytestmark = pytest.mark.spark

NAMES = ["t[1].csv", "t1.csv", "t*.csv", "t?.csv", "t{a,b}.csv", "ta.csv", "tb.csv", "t\\x.csv"]


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tables")
    for name in NAMES:
        (folder / name).write_text("name\n{}\n".format(name.replace(",", ";")))
    return folder


@pytest.mark.parametrize("table", NAMES)
def test_table_name_reads_only_its_own_file(spark, folder, table):
    df = DbUtils.get_table_as_dataframe(spark, "storage", str(folder), table)
    assert [row["name"] for row in df.collect()] == [table.replace(",", ";")]


def test_missing_table_with_pattern_characters_is_not_found(spark, folder):
    with pytest.raises(Exception, match="does not exist"):
        DbUtils.get_table_as_dataframe(spark, "storage", str(folder), "t[2].csv").collect()
