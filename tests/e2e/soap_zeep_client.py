"""A zeep client built from the served WSDL: QV_Get answers rows, QV_Alert writes a status row, and
a refused request comes back as a SOAP fault. Run with the interpreter that has python3-zeep:
soap_zeep_client.py WSDL_URL [ENDPOINT]; without ENDPOINT the client talks to the WSDL's own address.

QV_Get takes its elements in any order and repeats some, so its schema type is a choice of any
number: zeep takes its elements as _value_1, a list of one-element dicts."""

import sys

import zeep
import zeep.exceptions

RES_NS = "urn:quorra-soap:attributes"


def rows(answer):
    out = []
    for table in answer or []:
        data = table["DATA"]
        for row in (data["ROW"] if data else []):
            out.append({el.tag.split("}")[-1]: (el.text or "") for el in row["_value_1"]})
    return out


def get(service, **elements):
    """QV_Get with its elements given as keywords (a list for a repeated element)."""
    return service.QV_Get(_value_1=[{name: value} for name, value in elements.items()])


def main():
    wsdl = sys.argv[1]
    client = zeep.Client(wsdl)
    if len(sys.argv) > 2:
        service = client.create_service("{urn:quorra-soap:methods}QVBinding", sys.argv[2])
    else:
        service = client.service

    got = rows(get(service, object="Disk", targets="web01:KXX", attribute=["System_Name", "Free_MB"]))
    assert got, "QV_Get gave no rows"
    assert {r["System_Name"] for r in got} == {"web01:KXX"}, got
    assert all(r["Free_MB"].isdigit() for r in got), got

    service.QV_Alert(name="Process_Down", source="web01:KXX", item="sshd", data="from zeep", userid="zeep")
    status = rows(get(service, table="O4SRV.ISITSTSH", filter="SITNAME;EQ;Process_Down",
                      column=["ORIGINNODE", "ATOMIZE", "DELTASTAT", "RESULTS"]))
    mine = [r for r in status if r["Origin_Node"] == "web01:KXX" and r["Atomize"] == "sshd"]
    assert mine and mine[0]["Delta_Status"] == "Y" and mine[0]["Results"] == "USR=zeep;DATA=from zeep~", status

    try:
        get(service, table="KXX.NOPE", column="X")
    except zeep.exceptions.Fault as fault:
        assert fault.message == 'QV_Get table "KXX.NOPE" Not Found.', fault.message
    else:
        raise AssertionError("no fault for an unknown table")
    print("zeep: ok")


if __name__ == "__main__":
    main()
