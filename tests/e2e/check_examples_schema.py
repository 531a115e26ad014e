"""Validates every example request's method element against the schema of a WSDL, with Debian's
python3-xmlschema (run with /usr/bin/python3). check_examples_schema.py WSDL_URL EXAMPLE...
Prints one line per example, "ok NAME" or "FAIL NAME: reason"; exits 1 when one fails."""

import sys
import urllib.request
import xml.etree.ElementTree as ET

from xmlschema.extras.wsdl import Wsdl11Document

SOAP_ENV = "{http://schemas.xmlsoap.org/soap/envelope/}"


def main():
    with urllib.request.urlopen(sys.argv[1], timeout=30) as r:
        wsdl = Wsdl11Document(r.read().decode("utf-8"))
    failed = False
    for path in sys.argv[2:]:
        name = path.rsplit("/", 1)[-1]
        body = ET.parse(path).getroot().find(SOAP_ENV + "Body")
        method = list(body)[0]
        try:
            wsdl.schema.validate(method)
            print("ok " + name)
        except Exception as e:  # every failure is reported, whatever its kind
            failed = True
            print("FAIL %s: %s" % (name, str(e).splitlines()[0]))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
